# Compile flags of the fuzzing build: every library is instrumented for
# coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer;
# the fuzz targets link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVENTA_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
# libstdc++ 12 offers <expected> only when __cpp_concepts reaches 202002L
# (it relies on conditionally trivial special members). clang 16 implements
# those but still reports 201907L, so the macro is raised to what the
# compiler actually supports.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
