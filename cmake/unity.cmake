# Unity builds: the source files of a target are compiled a few at a time as one unit, so the
# Asio coroutine machinery, JSON and the standard templates every file uses are instantiated,
# optimised and described for the debugger once per batch instead of once per file. Nothing about
# the code or its flags changes otherwise (the product keeps -O2 and full debug information).
#
# On by default for a clean g++ build with -O2 (no compiler launcher): with ccache a unity batch
# turns one edited file into a recompiled batch, so the option defaults to off there, like the
# precompiled header. Debug builds (test-asan) and clang (the fuzz build) compile file by file and
# so keep every check per file.
#
# A source file whose file-local names clash with another's of the same target stays a unit of its
# own: set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
set(_unity_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_LAUNCHER
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(_unity_default ON)
endif()
option(TALVEX_UNITY_BUILD "Compile the sources of each target in batches (unity build)" ${_unity_default})

if(TALVEX_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  # -Wsubobject-linkage guards headers: a type seen by several units must not hold a file-local
  # one. In a unity unit every source file counts as an included one, so g++ 12 reports each
  # coroutine frame holding a file-local type or lambda. The file-by-file builds keep the check.
  add_compile_options(-Wno-subobject-linkage)
endif()
