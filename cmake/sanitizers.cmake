# Builds that look for memory and undefined-behaviour faults. Each lives in its own build
# folder (`make test-sanitize` uses build-asan, `make fuzz` uses build-fuzz), so the
# ordinary build stays fast and its objects are never mixed with instrumented ones.

option(QUENVIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUENVIK_FUZZ "Build the libFuzzer targets in tests/fuzz (needs clang)" OFF)

set(QUENVIK_C_OR_CXX "$<COMPILE_LANGUAGE:C,CXX>")

if(QUENVIK_SANITIZE)
  # An undefined-behaviour report stops the test instead of scrolling past, so a run
  # with any finding fails.
  add_compile_options(
    "$<${QUENVIK_C_OR_CXX}:-fsanitize=address,undefined>"
    "$<${QUENVIK_C_OR_CXX}:-fno-sanitize-recover=undefined>"
    "$<${QUENVIK_C_OR_CXX}:-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUENVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENVIK_FUZZ needs clang (configure with CXX=clang++-16 CC=clang-16)")
  endif()
  # libstdc++ 12 only offers <expected> when the compiler claims the C++20 concepts
  # revision of 202002L; clang 16 implements what that header uses but still reports
  # 201907L, so the claim is made for it.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
    "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>"
    # Every library is instrumented for coverage and checked by AddressSanitizer and
    # UndefinedBehaviorSanitizer; only the fuzz targets themselves link libFuzzer's main.
    "$<${QUENVIK_C_OR_CXX}:-fsanitize=fuzzer-no-link,address,undefined>"
    "$<${QUENVIK_C_OR_CXX}:-fno-sanitize-recover=undefined>"
    "$<${QUENVIK_C_OR_CXX}:-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()
