/*
 * Drives one nghttp2 client session by hand over a blocking loopback socket. The request function
 * queues SETTINGS and the request, then alternates between flushing what the library wants to send
 * and feeding it what the socket received. The callbacks run inside those library calls and share
 * one Client through the user pointer: some fill in its answer, while the data provider drains its
 * unsent body. The loop ends on the closed stream, a failed transfer or the deadline.
 */
#include "support/h2_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "support/ports.h"

namespace zorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  H2Answer answer;
  std::string body_left;  // what the data provider still sends
  bool more_declared = false;  // the declared body is longer than what is sent
};

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Client*>(user);
  // Other frame types can carry header fields as well, such as a PUSH_PROMISE; those must not mix
  // with the answer's own.
  if (frame->hd.stream_id != 1 || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    c->answer.status = std::stol(v);
  } else {
    c->answer.headers.emplace_back(n, v);
  }
  return 0;
}

int on_data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  if (stream == 1) static_cast<Client*>(user)->answer.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(user)->answer.goaway = true;
  return 0;
}

int on_close(nghttp2_session*, int32_t stream, uint32_t, void* user) {
  if (stream == 1) static_cast<Client*>(user)->answer.stream_closed = true;
  return 0;
}

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                  void* user) {
  auto* c = static_cast<Client*>(user);
  if (c->body_left.empty()) {
    // Deferring makes nghttp2 stop asking for data on this stream until it is told to resume,
    // which does not happen here. No END_STREAM goes out, so the request stays half-sent while the
    // session still handles other frames.
    if (c->more_declared) return NGHTTP2_ERR_DEFERRED;  // the rest never comes
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const size_t n = std::min(length, c->body_left.size());
  std::memcpy(buf, c->body_left.data(), n);
  c->body_left.erase(0, n);
  // Setting EOF along with the last bytes ends the stream in that same DATA frame; without it a
  // further call would end it with an empty one.
  if (c->body_left.empty() && !c->more_declared) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  // With no NO_COPY flag nghttp2 copies both strings on submit, so the pointers need to hold only
  // until then.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Flushes until nghttp2 has nothing left to write. Each chunk belongs to the session and is valid
// only until the next mem_send, so the inner loop finishes partial sends first. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, nghttp2_session* session) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::send(fd, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
  }
}

}  // namespace

H2Answer h2_request_with_partial_body(uint16_t port, const std::string& method, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& sent, size_t declared, std::chrono::milliseconds timeout) {
  Client client;
  client.answer.version = 20;
  client.body_left = sent;
  // For 10 bytes sent and 100 declared this is true and the stream is left open; for 10 and 10 the
  // body ends normally.
  client.more_declared = sent.size() < declared;
  const int fd = connect_loopback(port);
  if (fd < 0) {
    client.answer.connection_closed = true;
    return client.answer;
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &client);
  // The session has its own copy of the callbacks by now. The client, in contrast, is held by
  // pointer and must outlive the session.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path},
      {"content-length", std::to_string(declared)}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of fields, so fields must not change between here and the
  // submit.
  for (const auto& [name, value] : fields) nva.push_back(nv(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);

  const auto give_up = Clock::now() + timeout;
  // Flushing comes before each wait because received frames can queue replies, such as a SETTINGS
  // acknowledgement, that the server may be waiting for.
  while (!client.answer.stream_closed && send_all(fd, session)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      client.answer.connection_closed = true;
      break;
    }
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)) < 0) {
      break;
    }
  }
  nghttp2_session_del(session);
  ::close(fd);
  return client.answer;
}

}  // namespace zorvane::testing
