#include "zorvane/utils/curl_library.h"

#include <dlfcn.h>
#include <sys/socket.h>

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

curl_socket_t open_close_on_exec(void* /*data*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void open_sockets_close_on_exec(CURL* handle) {
  easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
}

std::optional<std::string> load() { return loaded().failure; }

const Functions& functions() { return loaded().functions; }

}  // namespace zorvane::curl
