#pragma once

// libcurl, opened with dlopen on the first call that needs it, so an idle
// client maps neither it nor its dependencies (TLS, Kerberos, LDAP, SSH...).
// Callers use the table below instead of the curl_* functions; curl.h is
// included for its types and constants only.

#include <curl/curl.h>

#include <string>

#include "core/error.hpp"

namespace caldrix::curl {

// The libcurl functions the program calls: the member of Lib and the
// symbol it is resolved from. Their types come from curl.h itself.
#define CALDRIX_CURL_FUNCTIONS(X)         \
  X(globalInit, curl_global_init)         \
  X(easyInit, curl_easy_init)             \
  X(easyCleanup, curl_easy_cleanup)       \
  X(easyReset, curl_easy_reset)           \
  X(easySetopt, curl_easy_setopt)         \
  X(easyPerform, curl_easy_perform)       \
  X(easyGetinfo, curl_easy_getinfo)       \
  X(easyStrerror, curl_easy_strerror)     \
  X(slistAppend, curl_slist_append)       \
  X(slistFreeAll, curl_slist_free_all)    \
  X(urlNew, curl_url)                     \
  X(urlSet, curl_url_set)                 \
  X(urlCleanup, curl_url_cleanup)         \
  X(urlStrerror, curl_url_strerror)

struct Lib {
#define CALDRIX_CURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  CALDRIX_CURL_FUNCTIONS(CALDRIX_CURL_MEMBER)
#undef CALDRIX_CURL_MEMBER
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
