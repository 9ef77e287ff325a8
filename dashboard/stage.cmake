# The dashboard's build steps (dashboard/CMakeLists.txt), as a script so
# that a failing npm leaves the page out instead of failing the build.
#   STEP=npm: npm ci in NPM_DIR from SOURCE's package.json and lock file
#   STEP=www: WWW holds the page (PAGE, from SOURCE) and the bundles
if(STEP STREQUAL "npm")
  file(REMOVE_RECURSE ${NPM_DIR}/node_modules ${NPM_DIR}/failed)
  file(MAKE_DIRECTORY ${NPM_DIR})
  file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${NPM_DIR})
  # --ignore-scripts: no package runs code of its own at installation;
  # the lock file's hashes check what is unpacked.
  execute_process(
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --fetch-retries=1
            --fetch-timeout=30000 --loglevel=error
    WORKING_DIRECTORY ${NPM_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 600)
  if(NOT status EQUAL 0)
    string(STRIP "${out}" out)
    file(WRITE ${NPM_DIR}/failed "${out}\n")
    message(WARNING "npm ci failed (${status}): the dashboard is left out of this build "
                    "(npm's messages: ${NPM_DIR}/failed)\n${out}")
  endif()
  file(WRITE ${NPM_DIR}/npm-ci.stamp "${status}\n")
elseif(STEP STREQUAL "www")
  file(REMOVE_RECURSE ${WWW})
  set(modules ${NPM_DIR}/node_modules)
  if(EXISTS ${NPM_DIR}/failed OR NOT EXISTS ${modules}/mqtt/dist/mqtt.min.js)
    message(STATUS "the dashboard is left out: npm ci did not succeed (${NPM_DIR}/failed)")
  else()
    foreach(file ${PAGE})
      file(COPY ${SOURCE}/${file} DESTINATION ${WWW})
    endforeach()
    file(COPY ${modules}/mqtt/dist/mqtt.min.js ${modules}/uplot/dist/uPlot.iife.min.js
              ${modules}/uplot/dist/uPlot.min.css DESTINATION ${WWW})
    # The bundles' licences, in one file.
    file(READ ${modules}/mqtt/LICENSE.md mqtt_licence)
    file(READ ${modules}/uplot/LICENSE uplot_licence)
    file(WRITE ${WWW}/NOTICES.txt "mqtt.min.js: the mqtt package of npm\n\n${mqtt_licence}\n\n"
               "uPlot.iife.min.js, uPlot.min.css: the uplot package of npm\n\n${uplot_licence}\n")
  endif()
  file(WRITE ${WWW}.stamp "")
endif()
