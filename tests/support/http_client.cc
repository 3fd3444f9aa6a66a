/*
 * Offers two ways to talk HTTP to a loopback port. The first runs a single libcurl transfer whose
 * callbacks collect headers and body into the reply. The second is a raw socket on which the
 * caller decides the bytes. Its reads work against a deadline and start from pending_, where
 * read_response leaves bytes that arrived beyond the answer it returned, so consecutive answers on
 * one connection can be read one by one.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

namespace zorvane::testing {
namespace {

// libcurl treats any count other than the one it passed in as a write error and aborts the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a 100 Continue head precedes the real one
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a head has no colon and stops here.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t v = colon + 1;
  while (v < line.size() && line[v] == ' ') ++v;
  // "X-Id:  7" is stored as "x-id" and "7": the name lower-cased, the spaces before the value
  // dropped.
  reply->headers.emplace_back(std::move(name), line.substr(v));
  return size * n;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool HttpReply::has(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

HttpReply http_request(uint16_t port, const std::string& target, const HttpRequest& request) {
  static std::once_flag init;
  // Global set-up must be done before libcurl is used; call_once keeps concurrent first requests
  // from racing in it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would fold dot segments, turning "/a/../b" into "/b" before the server
  // sees it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // The star turns off proxies for all hosts, so proxy variables in the environment cannot divert
  // the request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   request.http2_prior_knowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (request.method == "HEAD") {
    // NOBODY both sends HEAD and tells libcurl to expect no body. A custom method name alone would
    // leave it waiting for the content-length bytes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    // libcurl keeps this pointer without copying, so request must live until the transfer is over.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  // On failure the status stays 0, while headers and body that had already arrived remain in the
  // reply.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    long v = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &v);
    reply.version = v == CURL_HTTP_VERSION_2_0 ? 20 : 11;
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  // The list is not copied by libcurl either, so it can be freed only once the transfer has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect resets fd_ to -1, which is what connected() reports and what skips the socket
  // option below.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  const int one = 1;
  // Turns off Nagle's algorithm, so that small consecutive sends are not held back until earlier
  // ones are acknowledged.
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second close harmless, as when the destructor follows an explicit call.
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawConnection::read_some(std::string& out, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout counts as success with nothing appended, since the peer is still there; read_until
  // then stops by its own clock.
  if (r <= 0) return r == 0 ? true : false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout, std::string* received) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got = std::move(pending_);
  // A moved-from string has an unspecified value, so it is cleared to keep old bytes from being
  // returned twice.
  pending_.clear();
  bool closed = false;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly end and an error such as a reset both count as closed.
    if (n <= 0) closed = true;
    else got.append(buf, static_cast<size_t>(n));
  }
  if (received) *received = std::move(got);
  return closed;
}

std::string RawConnection::read_response(std::chrono::milliseconds timeout) {
  // A head, then as many body bytes as its content-length says.
  auto complete = [](const std::string& s) {
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    std::string head = s.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break keeps a name like "x-content-length" from matching. The pattern is 17
    // characters long, hence the offset below, and stoul skips the space before the number.
    const size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
    // With the blank line found at 40 and a content-length of 5, the answer is whole at 40 + 4 + 5
    // = 49 bytes.
    return s.size() >= end + 4 + length;
  };
  std::string got = read_until(complete, timeout);
  // Keep what belongs to a following answer for the next call.
  const size_t end = got.find("\r\n\r\n");
  if (end != std::string::npos) {
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t cl = head.find("\r\ncontent-length:");
    const size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17));
    // If 60 bytes came for that 49-byte answer, the last 11 move to pending_. An answer cut short
    // by the deadline or a close is returned as it is.
    if (got.size() > end + 4 + length) {
      pending_ = got.substr(end + 4 + length);
      got.resize(end + 4 + length);
    }
  }
  return got;
}

}  // namespace zorvane::testing
