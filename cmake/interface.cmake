# The interface (interface/, React + TypeScript) is built by the build itself, with the settings of
# this build, into a folder of the build tree; the launcher embeds that folder. Without node or
# without `npm ci` in interface/ the build of anything that embeds it fails with a message saying
# so: a launcher never ships without its interface (nor with a stand-in page).
set(TALVEX_INTERFACE_SOURCE_DIR ${CMAKE_SOURCE_DIR}/interface)
set(TALVEX_BUILD_INTERFACE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build_interface.cmake)

file(GLOB_RECURSE TALVEX_INTERFACE_SOURCES CONFIGURE_DEPENDS ${TALVEX_INTERFACE_SOURCE_DIR}/src/*)
list(FILTER TALVEX_INTERFACE_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")

# talvex_build_interface(TARGET SETTINGS <settings.json> OUTPUT <folder>): a target that builds
# the interface with the given settings (read by interface/vite.config.ts) into OUTPUT. Whether
# node and the npm packages are there is checked when it runs, so `npm ci` after configuring is
# enough.
function(talvex_build_interface target)
  cmake_parse_arguments(arg "" "SETTINGS;OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT ${arg_OUTPUT}/index.html
    COMMAND ${CMAKE_COMMAND} -DINTERFACE_DIR=${TALVEX_INTERFACE_SOURCE_DIR} -DSETTINGS=${arg_SETTINGS}
            -DOUTPUT=${arg_OUTPUT} -P ${TALVEX_BUILD_INTERFACE_SCRIPT}
    DEPENDS ${TALVEX_INTERFACE_SOURCES} ${TALVEX_INTERFACE_SOURCE_DIR}/index.html
            ${TALVEX_INTERFACE_SOURCE_DIR}/vite.config.ts ${TALVEX_INTERFACE_SOURCE_DIR}/package-lock.json
            ${arg_SETTINGS} ${TALVEX_BUILD_INTERFACE_SCRIPT}
    COMMENT "Building the interface into ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${arg_OUTPUT}/index.html)
endfunction()
