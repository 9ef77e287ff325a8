# One way to add a test, so that every test carries a label and a time
# limit, and a test that cannot run here is reported as skipped (exit 77).
#
#   varnholt_add_test(NAME name LABELS label... COMMAND command...
#                     [TIMEOUT seconds] [ENVIRONMENT VAR=value...]
#                     [WORKING_DIRECTORY dir] [DEPENDS test...])
#
# The keywords are found wherever they stand, also among the command's
# arguments: pass an argument such as --section NAME as --section=NAME.
#
# The labels are the suites that `ctest -L` selects; VARNHOLT_TEST_LABELS
# lists them, and any other label stops the configuration, so that a typo
# cannot hide a test from its suite.
# The interpreter of the Python checks (lab, faults, fleet, packaging,
# dissector), found here at the top of the tree: tests are added from
# tests/ and also from beside the tools they test (tests/tools), and a
# variable set in tests/ would not reach those.
find_package(Python3 COMPONENTS Interpreter)
set(VARNHOLT_PYTHON3 ${Python3_EXECUTABLE})

set(VARNHOLT_TEST_LABELS
  unit        # the library's unit tests over the fake network, the tools' unit tests
  tool        # the tools' command-line tests
  lab         # end-to-end in the network lab (root)
  netns       # end-to-end in namespaces of the test's own (root)
  interface   # the binary interface: exports, header, install tree, hosts' guide
  packaging   # packages, installs, manual pages, versions
  binding     # the Python and C# bindings
  wireshark   # the dissector
  lint        # checks of the sources themselves
  fuzz        # the fuzz targets, run for a bounded time
  bench)      # the benchmarks' own scripts

function(varnholt_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT;WORKING_DIRECTORY"
                        "LABELS;COMMAND;ENVIRONMENT;DEPENDS")
  if(NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "varnholt_add_test: NAME and COMMAND are required")
  endif()
  if(NOT arg_LABELS)
    message(FATAL_ERROR "varnholt_add_test(${arg_NAME}): LABELS is required")
  endif()
  foreach(label IN LISTS arg_LABELS)
    if(NOT label IN_LIST VARNHOLT_TEST_LABELS)
      message(FATAL_ERROR "varnholt_add_test(${arg_NAME}): unknown label ${label} "
                          "(known: ${VARNHOLT_TEST_LABELS})")
    endif()
  endforeach()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(directory_option)
  if(arg_WORKING_DIRECTORY)
    set(directory_option WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND} ${directory_option})
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABELS}"
                       SKIP_RETURN_CODE 77)
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(arg_DEPENDS)
    set_tests_properties(${arg_NAME} PROPERTIES DEPENDS "${arg_DEPENDS}")
  endif()
endfunction()
