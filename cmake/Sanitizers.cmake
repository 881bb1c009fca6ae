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
