# The one GoogleTest setup of the tree, for the unit tests and the tools'
# tests: VARNHOLT_GTEST (gtest and gmock) and VARNHOLT_GTEST_MAIN (its
# main()). Natively Debian's packaged libraries; in the cross build
# Debian's GoogleTest sources, built for the target.
include_guard(GLOBAL)
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(VARNHOLT_GTEST gtest gmock)
  set(VARNHOLT_GTEST_MAIN gtest_main)
else()
  find_package(GTest REQUIRED)
  set(VARNHOLT_GTEST GTest::gtest GTest::gmock)
  set(VARNHOLT_GTEST_MAIN GTest::gtest_main)
endif()
