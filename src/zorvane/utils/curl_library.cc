#include "zorvane/utils/curl_library.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zorvane/platform/resident_memory.h"

namespace zorvane::curl {
namespace {

// The library's run-time name (its SONAME), as the linker would record it.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  Functions functions{};
  std::optional<std::string> failure;
};

template <class F>
bool bind(void* library, const char* name, F& slot, std::optional<std::string>& failure) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    failure = std::string("libcurl lacks ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load_once() {
  Loaded out;
  // Never closed: handles and the library's global state live to the end.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    out.failure = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
    return out;
  }
  Functions& f = out.functions;
  CURLcode (*global_init)(long) = nullptr;
  if (!bind(library, "curl_global_init", global_init, out.failure) ||
      !bind(library, "curl_easy_init", f.easy_init, out.failure) ||
      !bind(library, "curl_easy_cleanup", f.easy_cleanup, out.failure) ||
      !bind(library, "curl_easy_setopt", f.easy_setopt, out.failure) ||
      !bind(library, "curl_easy_perform", f.easy_perform, out.failure) ||
      !bind(library, "curl_easy_getinfo", f.easy_getinfo, out.failure) ||
      !bind(library, "curl_easy_strerror", f.easy_strerror, out.failure)) {
    return out;
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    out.failure = f.easy_strerror(code);
  }
  return out;
}

const Loaded& loaded() {
  static const Loaded once = load_once();
  return once;
}

// The uses of the library, and the thread that releases its pages after them.
struct Uses {
  std::mutex mutex;
  std::condition_variable changed;
  int handles = 0;
  std::chrono::steady_clock::time_point idle_since;
  std::chrono::steady_clock::duration delay = kReleaseDelay;
  int releases = 0;
  bool watching = false;  // a thread waits to release after the last use

  // Under `mutex`: a handle was made.
  void used() {
    ++handles;
    if (watching) return;
    watching = true;
    // Detached, and this object is never destroyed: a transfer or a release
    // still running when the process ends finds everything in place.
    std::thread([this] { release_when_idle(); }).detach();
  }

  void release_when_idle() {
    ::pthread_setname_np(::pthread_self(), "zorvane-curl");
    std::unique_lock lock(mutex);
    for (;;) {
      if (handles > 0) {
        changed.wait(lock);
        continue;
      }
      const auto due = idle_since + delay;
      if (std::chrono::steady_clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      const auto released_after = idle_since;
      lock.unlock();
      platform::release_unused_memory();
      lock.lock();
      ++releases;
      // A transfer that came and went meanwhile gets a release of its own.
      if (handles == 0 && idle_since == released_after) break;
    }
    watching = false;
  }
};

Uses& uses() {
  static Uses* const u = new Uses;
  return *u;
}

curl_socket_t open_close_on_exec(void* socket_error, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 && socket_error != nullptr) *static_cast<int*>(socket_error) = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void open_sockets_close_on_exec(CURL* handle, int* socket_error) {
  easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
  easy_setopt(handle, CURLOPT_OPENSOCKETDATA, static_cast<void*>(socket_error));
}

std::optional<std::string> load() { return loaded().failure; }

const Functions& functions() { return loaded().functions; }

CURL* easy_init() {
  CURL* handle = functions().easy_init();
  if (handle != nullptr) {
    Uses& u = uses();
    const std::lock_guard lock(u.mutex);
    u.used();
  }
  return handle;
}

void easy_cleanup(CURL* handle) {
  if (handle == nullptr) return;
  functions().easy_cleanup(handle);
  Uses& u = uses();
  {
    const std::lock_guard lock(u.mutex);
    if (--u.handles == 0) u.idle_since = std::chrono::steady_clock::now();
  }
  u.changed.notify_all();
}

void set_release_delay(std::chrono::milliseconds delay) {
  Uses& u = uses();
  {
    const std::lock_guard lock(u.mutex);
    u.delay = delay;
  }
  u.changed.notify_all();
}

int releases() {
  Uses& u = uses();
  const std::lock_guard lock(u.mutex);
  return u.releases;
}

}  // namespace zorvane::curl
