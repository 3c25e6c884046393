# lld links a test program with its full debug information in a fraction of GNU ld's time (the
# build links some thirty programs). Any build falls back to the default linker without it.
option(TALVEX_LLD "Link with lld when it is installed" ON)
if(TALVEX_LLD)
  find_program(TALVEX_LLD_PROGRAM ld.lld)
  if(TALVEX_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "ld.lld not found: linking with the default linker")
  endif()
endif()
