# Precompiled headers: Asio with its coroutine operators, JSON and the standard library are
# most of every translation unit's compile time. One header set is compiled once (talvex_pch) and
# reused by every C++ target (talvex_use_pch_everywhere at the end of the top-level CMakeLists).
#
# On by default with g++ and no compiler launcher. With ccache the cache already removes repeated
# work, and a reused precompiled header would be part of every cache key (its bytes differ per
# build folder), so the option defaults to off there; clang (the fuzz build) keeps its own flags
# per target and goes without.
set(_pch_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_pch_default ON)
endif()
option(TALVEX_PCH "Precompile the common headers once and reuse them in every target" ${_pch_default})

if(TALVEX_PCH)
  set(_pch_source ${CMAKE_BINARY_DIR}/talvex_pch.cpp)
  file(CONFIGURE OUTPUT ${_pch_source} CONTENT "// The translation unit that carries the shared precompiled header.\n")
  # g++ refuses a precompiled header made with a macro the using unit lacks, or used by the header
  # and defined only in the using unit: so the set needs no library's definitions (fmt's are left
  # out), and -pthread (which defines _REENTRANT) is given to every unit alike.
  add_compile_options(-pthread)
  add_library(talvex_pch OBJECT ${_pch_source})
  target_precompile_headers(talvex_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <exception> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <thread> <utility>
    <variant> <vector>
    <asio.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
    <nlohmann/json.hpp>)
endif()

# Every C++ library and executable defined under `dir` reuses the shared header.
function(talvex_use_pch_everywhere dir)
  if(NOT TALVEX_PCH)
    return()
  endif()
  talvex_targets_under(${dir} targets)
  foreach(target IN LISTS targets)
    if(target STREQUAL "talvex_pch")
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM talvex_pch)
    # With the standard headers precompiled, g++ 12 reports std::string's inlined copies in
    # tests' `std::string(n, c) + "..."` as out of bounds (known false positives of its
    # -Warray-bounds and -Wstringop-* checks, no longer hidden as system-header diagnostics).
    # Only the tests build such strings; the product's code keeps the warnings.
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(source_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
  endforeach()
endfunction()
