#pragma once

// libcurl, opened with dlopen on the first call that needs it, so an idle
// client maps neither it nor its dependencies (TLS, Kerberos, LDAP, SSH...).
// Callers use the table below instead of the curl_* functions; curl.h is
// included for its types and constants only.

#include <curl/curl.h>

#include <string>

#include "core/error.hpp"

namespace caldrix::curl {

// The few libcurl functions the program calls.
struct Lib {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL* handle);
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* line);
  void (*slistFreeAll)(curl_slist* list);
  CURLU* (*urlNew)();
  CURLUcode (*urlSet)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  void (*urlCleanup)(CURLU* url);
  const char* (*urlStrerror)(CURLUcode code);
};

// The program's libcurl, opened and globally initialised by the first call;
// every later call returns the same table, or the same error when the
// library could not be opened (the first failure is final: a half-working
// HTTP stack that appears later in the run would be harder to reason about).
Result<const Lib*> Get();

// Opens `file` (a soname or a path) and resolves the table. The handle is
// never closed: the table points into it. Get() uses this once.
Result<Lib> Open(const std::string& file);

// Makes Get() open `file` instead of the build's soname. Only before the
// first Get(); tests use it to run against a library that is not there.
void UseLibraryFile(std::string file);

}  // namespace caldrix::curl
