# Builds the interface with vite. Run with cmake -P:
#   -DINTERFACE_DIR=<interface/> -DSETTINGS=<settings.json> -DOUTPUT=<folder>
# A Node.js that scripts/bootstrap installed into .tools/ comes first.
find_program(node node HINTS "${INTERFACE_DIR}/../.tools/bin")
set(vite "${INTERFACE_DIR}/node_modules/vite/bin/vite.js")
if(NOT node OR NOT EXISTS "${vite}")
  message(FATAL_ERROR "The interface cannot be built: it needs node and the npm packages of "
                      "interface/ (run scripts/bootstrap, then build again).")
endif()
# vite allows one build of a project folder at a time; each build tree builds into a folder of its
# own (the launcher's and the journey's interface, build and build-asan side by side), so the lock
# is not needed.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "TALVEX_INTERFACE_SETTINGS=${SETTINGS}"
          "${node}" "${vite}" build --outDir "${OUTPUT}" --emptyOutDir --bypass-lock --logLevel warn
  WORKING_DIRECTORY "${INTERFACE_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The interface build failed (vite: ${status}).")
endif()
