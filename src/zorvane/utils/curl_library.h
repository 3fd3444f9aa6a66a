// libcurl, loaded on first use instead of at start-up.
//
// Linked, libcurl maps the TLS, LDAP, Kerberos and SSH libraries it was built
// with and runs their initialisers before main: about 3 MB of resident pages
// in every process. An agent whose services need no download and no HTTP
// check never touches it, so the downloader and the HTTP probe load it here,
// once per process, initialise it (curl_global_init) and call it through the
// functions below. The types and constants still come from <curl/curl.h>.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace zorvane::curl {

// Loads and initialises libcurl on the first call; later calls only read the
// outcome. Nothing when it is ready, else why it cannot be used (the same
// text on every call).
std::optional<std::string> load();

// The library's functions. Valid only once load() has succeeded.
struct Functions {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
};
const Functions& functions();

inline CURL* easy_init() { return functions().easy_init(); }
inline void easy_cleanup(CURL* handle) { functions().easy_cleanup(handle); }
template <class T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
  return functions().easy_setopt(handle, option, value);
}
inline CURLcode easy_perform(CURL* handle) { return functions().easy_perform(handle); }
template <class T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T* out) {
  return functions().easy_getinfo(handle, info, out);
}
inline const char* easy_strerror(CURLcode code) { return functions().easy_strerror(code); }

// Has the handle open its connections' sockets close-on-exec (libcurl opens
// them without), so that no child this process spawns inherits one.
void open_sockets_close_on_exec(CURL* handle);

}  // namespace zorvane::curl
