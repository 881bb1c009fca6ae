find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Asio and Beast are compiled once (src/core/asio_impl.cpp) instead of in every
# translation unit that includes them.
add_library(caldrix_boost INTERFACE)
target_link_libraries(caldrix_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(caldrix_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_PROCESS_USE_STD_FS)
