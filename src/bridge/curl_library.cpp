// libcurl, loaded at its first use. The program is not linked with libcurl:
// the library and what it needs (OpenSSL, GnuTLS, SSH, LDAP, SASL: a dozen
// libraries nothing else here uses) would otherwise be loaded, relocated and
// kept resident at every start, though nothing talks HTTP before the first
// approval or update check. The libcurl functions the program calls are
// defined here: the first call loads libcurl.so.4 once, and each forwards to
// the library's own function. Without the library every call fails as curl
// fails when it cannot initialise (CURLE_FAILED_INIT, a null handle), which
// the callers already report.
//
// The executable does not export these names, so libcurl's own calls stay
// inside libcurl.

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "bridge/curl_easy.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

constexpr const char* kCurlLibraryName = "libcurl.so.4";
constexpr const char* kCurlMissingText = "libcurl could not be loaded";

struct CurlLibrary {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool find_curl_function(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// The loaded library, or null when it cannot be loaded (logged once).
const CurlLibrary* curl_library() {
  static std::once_flag once;
  static CurlLibrary library{};
  static bool loaded = false;
  std::call_once(once, [] {
    // Never unloaded: handles and the global state live until the process ends.
    void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      log::error(kLogTarget, "{}: {}", kCurlMissingText, why ? why : "unknown error");
      return;
    }
    loaded = find_curl_function(handle, "curl_global_init", library.global_init) &&
             find_curl_function(handle, "curl_easy_init", library.easy_init) &&
             find_curl_function(handle, "curl_easy_setopt", library.easy_setopt) &&
             find_curl_function(handle, "curl_easy_perform", library.easy_perform) &&
             find_curl_function(handle, "curl_easy_getinfo", library.easy_getinfo) &&
             find_curl_function(handle, "curl_easy_strerror", library.easy_strerror) &&
             find_curl_function(handle, "curl_easy_cleanup", library.easy_cleanup) &&
             find_curl_function(handle, "curl_slist_append", library.slist_append) &&
             find_curl_function(handle, "curl_slist_free_all", library.slist_free_all);
    if (!loaded) log::error(kLogTarget, "{}: {} lacks a function the program calls", kCurlMissingText, kCurlLibraryName);
  });
  return loaded ? &library : nullptr;
}

}  // namespace

}  // namespace vaxo

// The names in parentheses: curl.h may define the option setters as
// type-checking macros.
extern "C" {

CURLcode(curl_global_init)(long flags) {
  const auto* curl = vaxo::curl_library();
  return curl ? curl->global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  const auto* curl = vaxo::curl_library();
  return curl ? curl->easy_init() : nullptr;
}

// The one argument is a long, a pointer (data, string, list, callback or blob)
// or a curl_off_t, as the option's number range says.
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  const auto* curl = vaxo::curl_library();
  if (!curl) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl->easy_setopt(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl->easy_setopt(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl->easy_setopt(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl->easy_setopt(easy, option, va_arg(args, curl_off_t));
  } else {
    result = curl->easy_setopt(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode(curl_easy_perform)(CURL* easy) {
  const auto* curl = vaxo::curl_library();
  return curl ? curl->easy_perform(easy) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer given.
CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  const auto* curl = vaxo::curl_library();
  if (!curl) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl->easy_getinfo(easy, info, out);
}

const char*(curl_easy_strerror)(CURLcode code) {
  const auto* curl = vaxo::curl_library();
  return curl ? curl->easy_strerror(code) : vaxo::kCurlMissingText;
}

void(curl_easy_cleanup)(CURL* easy) {
  if (!easy) return;
  if (const auto* curl = vaxo::curl_library()) curl->easy_cleanup(easy);
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  const auto* curl = vaxo::curl_library();
  return curl ? curl->slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  if (!list) return;
  if (const auto* curl = vaxo::curl_library()) curl->slist_free_all(list);
}

}  // extern "C"
