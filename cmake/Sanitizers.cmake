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
