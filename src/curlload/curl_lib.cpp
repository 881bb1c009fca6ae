#include "curlload/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>

namespace caldrix::curl {
namespace {

std::string& LibraryFile() {
  static std::string file = CALDRIX_CURL_SONAME;
  return file;
}

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

Result<Lib> Open(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("cannot load libcurl (" + std::string(why != nullptr ? why : file) +
                "): HTTP calls are not available");
  }
  Lib lib{};
  std::string missing;
  Resolve(handle, "curl_global_init", lib.globalInit, missing);
  Resolve(handle, "curl_easy_init", lib.easyInit, missing);
  Resolve(handle, "curl_easy_cleanup", lib.easyCleanup, missing);
  Resolve(handle, "curl_easy_setopt", lib.easySetopt, missing);
  Resolve(handle, "curl_easy_perform", lib.easyPerform, missing);
  Resolve(handle, "curl_easy_getinfo", lib.easyGetinfo, missing);
  Resolve(handle, "curl_easy_strerror", lib.easyStrerror, missing);
  Resolve(handle, "curl_slist_append", lib.slistAppend, missing);
  Resolve(handle, "curl_slist_free_all", lib.slistFreeAll, missing);
  Resolve(handle, "curl_url", lib.urlNew, missing);
  Resolve(handle, "curl_url_set", lib.urlSet, missing);
  Resolve(handle, "curl_url_cleanup", lib.urlCleanup, missing);
  Resolve(handle, "curl_url_strerror", lib.urlStrerror, missing);
  if (!missing.empty()) {
    // Nothing of it was used yet, so it can go again.
    ::dlclose(handle);
    return Fail("cannot load libcurl (" + file + " has no " + missing +
                "): HTTP calls are not available");
  }
  return lib;
}

void UseLibraryFile(std::string file) { LibraryFile() = std::move(file); }

Result<const Lib*> Get() {
  static const Result<Lib> loaded = [] {
    auto lib = Open(LibraryFile());
    if (!lib) return lib;
    const CURLcode rc = lib->globalInit(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      return Result<Lib>(Fail(std::string("cannot initialise libcurl: ") + lib->easyStrerror(rc)));
    }
    return lib;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace caldrix::curl
