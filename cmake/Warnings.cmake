# Every project target gets the same strict warnings; third-party headers are
# included as system headers so their warnings stay out of ours.
add_library(caldrix_warnings INTERFACE)
target_compile_options(caldrix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  # GCC 12 reports a false positive inside Asio's coroutine frame allocator.
  -Wno-mismatched-new-delete)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_UNITY_BUILD)
  # In a batch every file but the first counts as an included one, and GCC
  # then flags coroutine frames holding a type of the file's own unnamed
  # namespace, which is harmless when the "header" is a source file.
  target_compile_options(caldrix_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
