/*
 * Cuts the name to 15 bytes, then names the calling thread, ignoring any failure.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace caldrix {

void NameThisThread(const char* name) {
  const std::string cut(name, strnlen(name, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace caldrix
