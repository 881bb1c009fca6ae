/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers by dlsym, one per
 * CALDRIX_CURL_FUNCTIONS entry. Open fails when the library or any listed symbol is missing. Get
 * opens the file named by LibraryFile once, runs curl_global_init, and keeps the table or the
 * error in a function-local static, so every caller gets the same outcome.
 */
#include "curlload/curl_lib.hpp"

#include <dlfcn.h>

namespace caldrix::curl {
namespace {

std::string& LibraryFile() {
  // Starts as the build's soname; UseLibraryFile replaces it.
  static std::string file = CALDRIX_CURL_SONAME;
  return file;
}

// Notes the first symbol that is not there.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
}

}  // namespace

Result<Lib> Open(const std::string& file) {
  // RTLD_NOW resolves every symbol at load, so a broken library fails here. RTLD_LOCAL keeps its
  // symbols from resolving those of other libraries.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("cannot load libcurl (" + std::string(why != nullptr ? why : file) +
                "): HTTP calls are not available");
  }
  Lib lib{};
  std::string missing;
#define CALDRIX_CURL_RESOLVE(member, symbol) Resolve(handle, #symbol, lib.member, missing);
  // Expands to one Resolve call per table entry, so all misses run but only the first is reported.
  CALDRIX_CURL_FUNCTIONS(CALDRIX_CURL_RESOLVE)
#undef CALDRIX_CURL_RESOLVE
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
  // A function-local static is initialised once even when several threads make the first call
  // together; the others wait for it.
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
  // The pointer refers to the static and stays valid for the rest of the run.
  return &*loaded;
}

}  // namespace caldrix::curl
