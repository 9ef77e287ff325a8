# The packages and what they show: one version everywhere, manual pages
# that name the programs' options, the Debian packages installed and used
# (native build), the Windows zip unpacked and used (Windows build).
# Included from this folder's list.

# VARNHOLT_PYTHON3 comes from tests/CMakeLists.txt (find_package(Python3)).
# The lab of the package tests: an identifier of this build tree's own, so
# that trees can test at once.
set(packages_lab_default_id ${VARNHOLT_LAB_TREE_ID})
set(VARNHOLT_PACKAGES_LAB_ID "${packages_lab_default_id}k" CACHE STRING "lab identifier of the package tests")
set(packages_env "VARNHOLT_LAB_WINE_BASE=${CMAKE_BINARY_DIR}/lab-wineprefix")

# The programs are defined after the tests (tools/): known by their folders.
set(packages_tools)
if(VARNHOLT_BUILD_TOOLS)
  foreach(tool discover devsim)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tools/${tool}/CMakeLists.txt)
      list(APPEND packages_tools ${tool})
    endif()
  endforeach()
  # The agent is built where libmosquitto's pkg-config file is
  # (tools/agent/CMakeLists.txt asks the same), on Linux only.
  if(NOT WIN32 AND EXISTS ${PROJECT_SOURCE_DIR}/tools/agent/CMakeLists.txt)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(packages_mosquitto QUIET libmosquitto)
    endif()
    if(packages_mosquitto_FOUND)
      list(APPEND packages_tools agent)
    endif()
  endif()
endif()
set(versions_programs)
foreach(tool ${packages_tools})
  list(APPEND versions_programs --program varnholt-${tool}=$<TARGET_FILE:varnholt-${tool}>)
endforeach()

if(VARNHOLT_PYTHON3)
  if(WIN32)
    varnholt_add_test(NAME versions LABELS packaging ENVIRONMENT "${VARNHOLT_WINE_ENV}"
      COMMAND ${VARNHOLT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/versions_test.py --version ${PROJECT_VERSION}
              --source ${PROJECT_SOURCE_DIR} --runner ${CMAKE_CROSSCOMPILING_EMULATOR} ${versions_programs})
  else()
    varnholt_add_test(NAME versions LABELS packaging TIMEOUT 60
      COMMAND ${VARNHOLT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/versions_test.py --version ${PROJECT_VERSION}
              --source ${PROJECT_SOURCE_DIR} --library $<TARGET_FILE:varnholt> ${versions_programs})
  endif()
endif()

if(NOT WIN32)
  # Each page (cmake/packaging.cmake makes them) against its program's
  # parser and --help.
  if(VARNHOLT_PYTHON3)
    set(discover_sources ${PROJECT_SOURCE_DIR}/tools/discover/options.cpp)
    set(devsim_sources ${PROJECT_SOURCE_DIR}/tools/devsim/options.cpp)
    set(agent_sources ${PROJECT_SOURCE_DIR}/tools/agent/agent_options.cpp)
    # (--section=NAME in one word: NAME alone is a keyword of varnholt_add_test.)
    set(discover_page_args "--section=SEARCH TIME")
    set(devsim_page_args "--section=SEARCH TIME")
    set(agent_page_args "--section=CONFIGURATION FILE" --section=TOPICS --section=METRICS --section=ENVIRONMENT --section=FILES)
    # The agent names no argument that it refuses (it may be a secret
    # given by mistake): its refusal is known by the message.
    set(agent_page_args ${agent_page_args} "--refusal=not an option of the agent")
    foreach(tool ${packages_tools})
      varnholt_add_test(NAME manpage_${tool} LABELS packaging TIMEOUT 120
        COMMAND ${VARNHOLT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/manpage_check.py
                ${CMAKE_BINARY_DIR}/man/varnholt-${tool}.1 $<TARGET_FILE:varnholt-${tool}> ${${tool}_sources}
                --section=NAME --section=SYNOPSIS --section=DESCRIPTION --section=OPTIONS
                "--section=EXIT STATUS" --section=EXAMPLES ${${tool}_page_args})
    endforeach()
    # The generator over help texts of other layouts than today's.
    varnholt_add_test(NAME manpage_generator LABELS packaging TIMEOUT 120
      COMMAND ${VARNHOLT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/manpage_generator_test.py ${PROJECT_SOURCE_DIR})
  endif()

  # Every page as Debian's mandoc reads it: not one warning (nor error).
  set(lint_pages)
  foreach(tool ${packages_tools})
    list(APPEND lint_pages ${CMAKE_BINARY_DIR}/man/varnholt-${tool}.1)
  endforeach()
  find_program(VARNHOLT_MANDOC NAMES mandoc)
  if(lint_pages AND VARNHOLT_MANDOC)
    varnholt_add_test(NAME manpage_lint LABELS packaging TIMEOUT 60
      COMMAND sh -c "report=$(\"$0\" -T lint -W warning \"$@\" 2>&1); status=$?; \
                     [ -z \"$report\" ] && [ $status -eq 0 ] && echo \"mandoc: no warning in $*\" && exit 0; \
                     echo \"$report\"; exit 1"
              ${VARNHOLT_MANDOC} ${lint_pages})
  elseif(lint_pages)
    varnholt_add_test(NAME manpage_lint LABELS packaging TIMEOUT 60
                      COMMAND sh -c "echo 'skipped: mandoc is not installed'; exit 77")
  endif()

  if(VARNHOLT_PYTHON3 AND "discover" IN_LIST packages_tools AND "devsim" IN_LIST packages_tools)
    # Whether varnholt-tools is to carry the agent, its service and its
    # config file.
    set(packages_agent no-agent)
    if("agent" IN_LIST packages_tools)
      set(packages_agent agent)
    endif()
    # Debian's hardening is checked where the tree is built with Debian's
    # flags (the native preset), the one configuration meant for packages.
    set(packages_hardening unhardened)
    if(VARNHOLT_DEBIAN_BUILDFLAGS)
      set(packages_hardening hardened)
    endif()
    varnholt_add_test(NAME package_deb LABELS packaging lab TIMEOUT 660 ENVIRONMENT "${packages_env}"
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/deb_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
              ${CMAKE_CURRENT_BINARY_DIR}/deb-test ${VARNHOLT_PACKAGES_LAB_ID} ${packages_agent}
              ${packages_hardening})
  endif()
endif()

if(WIN32 AND packages_tools)
  if(VARNHOLT_NATIVE_BUILD_DIR)
    set(packages_devsim ${VARNHOLT_NATIVE_BUILD_DIR}/tools/devsim/varnholt-devsim)
  else()
    set(packages_devsim none)
  endif()
  varnholt_add_test(NAME package_zip LABELS packaging lab TIMEOUT 600
    ENVIRONMENT "${VARNHOLT_WINE_ENV}" "${packages_env}"
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/zip_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
            ${CMAKE_CURRENT_BINARY_DIR}/zip-test ${CMAKE_C_COMPILER} ${CMAKE_CROSSCOMPILING_EMULATOR}
            ${VARNHOLT_PACKAGES_LAB_ID} ${packages_devsim})
endif()
