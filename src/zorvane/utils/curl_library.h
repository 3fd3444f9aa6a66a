// libcurl, loaded on first use instead of at start-up, and not kept resident
// while no transfer needs it.
//
// Linked, libcurl maps the TLS, LDAP, Kerberos and SSH libraries it was built
// with and runs their initialisers before main: about 3 MB of resident pages
// in every process. An agent whose services need no download and no HTTP
// check never touches it, so the downloader and the HTTP probe load it here,
// once per process, initialise it (curl_global_init) and call it through the
// functions below. The types and constants still come from <curl/curl.h>.
//
// Loaded, the tree stays mapped (unloading it is not safe: a name lookup
// libcurl gave up on may still run in a thread of its own, and libcrypto and
// p11-kit refuse to be unloaded), but its pages need not stay resident. Each
// handle from easy_init() counts as a use until its easy_cleanup(); once no
// handle has been open for the unload delay (downloads at start, then only
// TCP checks), a thread of this file ("zorvane-curl", alive only from a use
// to the release after it) lets go of what the transfers left resident
// (platform::release_unused_memory). The next transfer maps back what it
// runs.
//
// Thread-safe: the counts are behind one mutex.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

namespace zorvane::curl {

// How long after the last handle's cleanup the resident pages are let go, by
// default: longer than the default check interval (10 s), so that HTTP checks
// at that interval keep what they run.
inline constexpr std::chrono::seconds kReleaseDelay{15};
// Sets that delay for this process (tests shorten it); takes effect from the
// next cleanup of a handle.
void set_release_delay(std::chrono::milliseconds delay);
// How many times the pages were let go since the process started (tests).
int releases();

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

// A new handle (null when none can be made); a use until its cleanup.
CURL* easy_init();
// Null is ignored.
void easy_cleanup(CURL* handle);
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
// them without), so that no child this process spawns inherits one. With
// `socket_error`, a socket that cannot be opened leaves its errno there
// (libcurl reports only that it could not connect); it must outlive the
// handle's transfers.
void open_sockets_close_on_exec(CURL* handle, int* socket_error = nullptr);

}  // namespace zorvane::curl
