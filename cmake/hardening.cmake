# Hardening of everything the build compiles and links (the launcher is built from the same
# libraries as the tests): stack protector, position-independent executables, a read-only
# relocation table resolved at start-up (full RELRO with BIND_NOW), and checked libc calls
# (_FORTIFY_SOURCE=3 needs optimisation and is left to the sanitizers in their builds).
#
# Every unit is compiled with -fPIE alike (not CMake's per-target -fPIC/-fPIE), so the shared
# precompiled header fits libraries and executables.
add_compile_options(-fPIE -fstack-protector-strong)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie> -Wl,-z,relro -Wl,-z,now)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$" AND NOT TALVEX_SANITIZE AND NOT TALVEX_FUZZ)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
endif()
