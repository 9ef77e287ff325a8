# VARNHOLT_FUZZ: every object of the build (the library's, the test support's,
# the fuzz targets') carries libFuzzer's coverage hooks, AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz programs link libFuzzer itself
# (tests/fuzz). Included before any target is defined, so the flags reach all.
if(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "VARNHOLT_FUZZ builds natively only")
endif()
if(NOT CMAKE_C_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VARNHOLT_FUZZ needs clang: configure with the fuzz preset (cmake --preset fuzz) "
                      "or with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ in a fresh build folder")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# C programs of the tree load the C++ library: they need the sanitizers' C++
# half and the C++ runtime that it uses.
add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
# clang leaves the sanitizers' runtime out of a shared library: the program
# that loads it brings the runtime. The library's own --no-undefined would
# refuse that, so it is lifted for this build once the library is defined.
cmake_language(DEFER CALL target_link_options varnholt PRIVATE -Wl,-z,undefs)
