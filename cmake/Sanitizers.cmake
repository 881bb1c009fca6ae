if(CALDRIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CALDRIX_SANITIZE STREQUAL "thread")
  # Asio's fences are standalone atomic_thread_fence calls, which TSan does
  # not model; GCC warns about each one, and warnings are errors here.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT CALDRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CALDRIX_SANITIZE must be empty, address or thread")
endif()

# Fuzzing instruments every library for coverage and memory errors; only the
# harnesses link libFuzzer's driver (-fsanitize=fuzzer), see tests/fuzz.
if(CALDRIX_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CALDRIX_BUILD_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  if(NOT CALDRIX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "CALDRIX_BUILD_FUZZ brings its own sanitizers; leave CALDRIX_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002;
  # clang 16 implements what it needs (conditionally trivial special members)
  # but still announces 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Flags for code that tests the product rather than being it (the tests, the
# portal simulator), called from their directories: it carries no debug
# information (sanitizer reports still name its functions); the optimised
# build does not optimise it, unless called with OPTIMISED (the simulator
# relays the benchmarks' traffic); under ASan+UBSan it keeps AddressSanitizer
# and leaves the undefined-behaviour checks, a third of that build's compile
# time, to the product.
macro(caldrix_test_code_flags)
  add_compile_options(-g0)
  if(NOT "${ARGV0}" STREQUAL "OPTIMISED")
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
  if(CALDRIX_SANITIZE STREQUAL "address")
    add_compile_options(-fno-sanitize=undefined)
  endif()
endmacro()
