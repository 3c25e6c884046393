# Test-only code (the test programs, their helpers and the demo client under tests/) was most of a
# clean build: every test file instantiated the same coroutine, JSON and GoogleTest templates again,
# and g++ spent its time optimising them and describing every variable for the debugger. In
# optimised builds the tests' own units are compiled with -O1 and line tables (-g1: backtraces,
# file:line and breakpoints work; local variables are not described), and with unity builds on,
# each test program is one unit. The code under test lives in the product's libraries and keeps the
# product's flags and full debug information.
#
# A test program that instantiates the product's header templates itself (the runtime's channel
# and primitives) is what tests that code, so it keeps the product's flags:
#   set_property(TARGET <name> PROPERTY TALVEX_PRODUCT_FLAGS ON)
# The fuzz targets keep their flags; Debug builds (test-asan) are not touched.
option(TALVEX_LIGHT_TEST_CODE "Compile test-only code with -O1 -g1 in optimised builds" ON)

function(talvex_lighten_test_code dir)
  if(NOT TALVEX_LIGHT_TEST_CODE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    return()
  endif()
  talvex_targets_under(${dir} targets)
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(product_flags ${target} TALVEX_PRODUCT_FLAGS)
    if(NOT source_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests/" OR source_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests/fuzz(/|$)"
       OR product_flags)
      continue()
    endif()
    # One batch per test program (no test program's build is on anyone's critical path).
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE -O1 -g1)
  endforeach()
endfunction()
