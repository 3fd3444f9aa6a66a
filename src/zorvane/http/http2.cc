// HTTP/2 without TLS ("prior knowledge") on one connection, with libnghttp2
// doing the framing. The reader, the writer and each stream's request (the
// same Handler as HTTP/1.1, on a task of its own) run on the session's strand.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <map>
#include <optional>

#include "zorvane/http/connection.h"
#include "zorvane/runtime/socket_read.h"
#include "zorvane/runtime/strand.h"

namespace zorvane::http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr size_t kReadChunk = 16 * 1024;
// A soft limit: writer() tests it after adding a piece, so a batch may pass it. With pieces of
// 16,393 bytes, the fourth makes 65,572, over 65,536, and the batch is written.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 100;

// A failed or cancelled operation fills `ec` instead of throwing. The waits on wake_ and
// handlers_done_ rely on it: cancel() wakes them, which ends the wait with an error.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool allows_body(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Header fields that belong to one HTTP/1.1 hop and are forbidden in HTTP/2.
bool connection_specific(std::string_view name) {
  // content-length is listed too because submit() writes its own from the body's size; a handler's
  // copy would send the field twice.
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade") || iequals(name, "content-length");
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // ASCII only, whatever the locale: 'Q' is 81 - 65 + 97 = 113, 'q'. HTTP/2 wants field names in
    // lower case, and the library does not convert names passed with NO_COPY_NAME.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// One request and its answer. The map and respond() share ownership, so a handler still running
// when the client resets the stream keeps a valid request. Once `dispatched` is set, the callbacks
// add no more fields or body to it.
struct Stream {
  int32_t id = 0;
  Request request;
  size_t header_bytes = 0;
  bool head_too_long = false;
  uint64_t body_limit = 0;
  bool dispatched = false;
  bool closed = false;
  // The client ended its side (END_STREAM): the request is whole.
  bool request_ended = false;
  // The body did not come within the body time-out: answered 408.
  bool body_timed_out = false;
  // Armed from a request head that a body follows until the body is whole.
  std::optional<asio::steady_timer> body_timer;
  // The answer while it is sent; the strings back the header name/value array.
  std::vector<std::string> header_text;
  std::unique_ptr<BodySource> source;
  // Answer bytes still to send; empty when the body's size is unknown, and then a read of zero
  // bytes marks the end.
  std::optional<uint64_t> remaining;
};

// run() feeds the library from the socket; the library's callbacks fill the Streams and dispatch
// requests; respond() submits each answer; writer() alone writes to the socket, taking the frames
// the library has ready. There is no lock: once run() has started, the state is used on strand_,
// so code between two co_awaits is not interleaved with the other tasks. The library keeps a raw
// `this`, and the tasks take shared_from_this(), so a shared_ptr must own the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Connection> conn)
      : conn_(std::move(conn)),
        strand_(runtime::new_strand(conn_->socket.get_executor())),
        wake_(strand_),
        handlers_done_(strand_) {}

  ~Session() {
    // This runs before the members are destroyed, so the header strings and body sources the
    // library may still point to outlive it.
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string preread) {
    if (!init()) co_return;
    auto self = shared_from_this();
    // The hook holds the session weakly, since the session owns the connection that keeps the
    // hook. It only posts, so that goaway() uses the library on the strand.
    const bool shutting_down = conn_->set_on_shutdown([weak = weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->goaway();
      });
    });
    if (shutting_down) goaway();  // the shutdown came during the preface
    asio::co_spawn(strand_, writer(self), asio::detached);
    // These bytes begin with the client preface, which the library's server session expects to
    // read itself; frames may follow it.
    if (!feed(preread.data(), preread.size())) {
      finish();
      co_return;
    }
    std::string buf(kReadChunk, '\0');
    while (!conn_->closed()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      // The limit is chosen anew before each read: none while a handler runs, as the client may
      // have nothing to send; the idle one without streams; else the I/O one, for a request or an
      // answer under way.
      if (running_handlers_ > 0) {
        conn_->disarm();
      } else if (streams_.empty()) {
        conn_->arm(conn_->options.idle_timeout);
      } else {
        conn_->arm(conn_->options.io_timeout);
      }
      error_code ec;
      const size_t n = co_await runtime::read_some(conn_->socket, asio::buffer(buf), with_ec(ec));
      if (ec || !feed(buf.data(), n)) break;
    }
    finish();
    // Requests still running end before the connection counts as closed.
    while (running_handlers_ > 0) {
      // Set never to expire by itself: respond() cancels it when the count reaches zero.
      handlers_done_.expires_at(Clock::time_point::max());
      error_code ec;
      co_await handlers_done_.async_wait(with_ec(ec));
    }
    conn_->set_on_shutdown(nullptr);
  }

  const asio::any_io_executor& strand() const { return strand_; }

 private:
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    // The session has its own copy of the callbacks, so the set is freed here whether or not the
    // session was made.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 1> settings{
        nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
  }

  bool feed(const char* data, size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    // Received frames can make the library queue replies, such as a SETTINGS or PING
    // acknowledgement, so the writer must look again.
    signal();
    return rv >= 0;
  }

  // A signal while the writer is not waiting is not lost: after each write it asks the library
  // again, and it goes from finding nothing to the wait without leaving the strand.
  void signal() { wake_.cancel(); }

  void goaway() {
    if (!session_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    signal();
  }

  void finish() {
    // May run twice, from the writer and then from run(). The signal brings a waiting writer to
    // its test of closed().
    conn_->close();
    signal();
  }

  asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<Session> self) {
    std::string out;
    while (!conn_->closed()) {
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          finish();
          co_return;
        }
        // The library's bytes are valid only until its next send call, so they are copied; other
        // tasks may then use the library during the write.
        if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (n == 0 || out.size() >= kWriteBatch) break;
      }
      if (!out.empty()) {
        error_code ec;
        conn_->arm(conn_->options.io_timeout);
        co_await asio::async_write(conn_->socket, asio::buffer(out), with_ec(ec));
        out.clear();
        if (ec) {
          finish();
          co_return;
        }
        continue;
      }
      // Tested here as well as in run(): a reader waiting for bytes cannot reach its own test, for
      // example once the last answer after a GOAWAY has gone out.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        finish();
        co_return;
      }
      wake_.expires_at(Clock::time_point::max());
      error_code ec;
      co_await wake_.async_wait(with_ec(ec));
    }
  }

  Stream* stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void dispatch(Stream& st) {
    // The end of the request and the body timer both lead here, and the first one wins. The count
    // rises now rather than in respond(), so that run() also waits for a task posted but not yet
    // started.
    if (st.dispatched) return;
    st.dispatched = true;
    ++running_handlers_;
    // Posted, so that the handler never runs inside a library callback.
    asio::post(strand_, [self = shared_from_this(), stream = streams_[st.id]]() mutable {
      asio::co_spawn(self->strand_, self->respond(self, std::move(stream)), asio::detached);
    });
  }

  asio::awaitable<void> respond([[maybe_unused]] std::shared_ptr<Session> self, std::shared_ptr<Stream> st) {
    Response res;
    if (st->head_too_long) {
      res = core_answer(431, "Request header fields too large", nullptr, *conn_->handler);
    } else if (st->body_timed_out) {
      res = core_answer(408, "", &st->request, *conn_->handler);
    } else {
      res = co_await call_handler(*conn_->handler, st->request);
    }
    // The stream may have closed during the handler's wait; the library would then be given a
    // pointer to a Stream that only this task keeps alive. No co_await may come between this test
    // and submit().
    if (!st->closed && !conn_->closed()) submit(*st, res);
    if (--running_handlers_ == 0) handlers_done_.cancel();
  }

  void submit(Stream& st, Response& res) {
    // Taken before the body is moved out below. For HEAD, a 1,200-byte answer still sends
    // content-length 1200, but no DATA.
    const auto size = res.body.size();
    const bool body = allows_body(res.status) && !st.request.is_head();
    auto& text = st.header_text;
    text.push_back(std::to_string(res.status));
    bool has_date = false;
    for (const auto& h : res.headers) {
      if (h.name.empty() || connection_specific(h.name) || !header_safe(h.name) || !header_safe(h.value)) continue;
      has_date = has_date || iequals(h.name, "date");
      text.push_back(lowercase(h.name));
      text.push_back(h.value);
    }
    if (!has_date) {
      text.push_back("date");
      text.push_back(current_http_date());
    }
    if (size && allows_body(res.status)) {
      text.push_back("content-length");
      text.push_back(std::to_string(*size));
    }
    std::vector<nghttp2_nv> nva;
    // `text` is the status, then name and value pairs: three fields make 7 strings and 7 / 2 + 1 =
    // 4 entries. Nothing may be added to it from here on, as growth could move the bytes the
    // entries point to.
    nva.reserve(text.size() / 2 + 1);
    auto nv = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
    };
    nva.push_back(nv(":status", text[0]));
    for (size_t i = 1; i + 1 < text.size(); i += 2) nva.push_back(nv(text[i], text[i + 1]));
    nghttp2_data_provider provider{};
    if (body) {
      st.remaining = size;
      st.source = std::move(res.body).take_stream();
      provider.source.ptr = &st;
      provider.read_callback = &Session::read_body;
    }
    nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), body ? &provider : nullptr);
    signal();
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->remaining && *st->remaining == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto n = st->source->read(reinterpret_cast<char*>(buf), length);
    // Ends this stream only: the library resets it and the connection goes on.
    if (!n) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->remaining) *st->remaining -= std::min<uint64_t>(*n, *st->remaining);
    // The end goes out with the last bytes when the size is known: 10 left and 10 read leaves 0,
    // and no further call is needed.
    if (*n == 0 || (st->remaining && *st->remaining == 0)) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(*n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    // Trailers are HEADERS frames of another category; a new Stream for them would replace the one
    // holding the request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    st->request.version = 20;
    st->request.remote_address = self->conn_->remote_address;
    self->streams_[st->id] = std::move(st);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* st = self->stream(frame->hd.stream_id);
    if (!st || st->dispatched) return 0;  // trailers are not kept
    st->header_bytes += namelen + valuelen + 4;
    // The sum only grows, so later fields are dropped too. Returning 0 lets the library decode the
    // rest, which keeps the connection's header compression in step; respond() answers 431.
    if (st->header_bytes > self->conn_->options.max_header_bytes) {
      st->head_too_long = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = st->request;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      if (!req.headers.contains("host")) req.headers.add("host", std::move(v));
    } else if (!n.empty() && n[0] != ':') {
      req.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* st = self->stream(frame->hd.stream_id);
    if (!st) return 0;
    const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The head is whole here and no DATA has come yet, so on_data_chunk() finds the limit set.
      st->body_limit = self->conn_->handler->body_limit(st->request);
      if (!ends) self->watch_body(*st);
    }
    if (ends) {
      st->request_ended = true;
      if (st->body_timer) st->body_timer->cancel();
      self->dispatch(*st);
    }
    return 0;
  }

  // A body must be whole within the body time-out after its head, as on
  // HTTP/1.1: else the stream is answered 408 (the handler never runs) and
  // the connection goes on.
  void watch_body(Stream& st) {
    st.request.body_wait_began = Clock::now();
    st.body_timer.emplace(strand_);
    st.body_timer->expires_after(conn_->options.body_timeout);
    // The id is looked up again because the Stream may be gone. A cancel that comes after expiry
    // does not stop a queued callback, hence the tests beyond `ec`.
    st.body_timer->async_wait([weak = weak_from_this(), id = st.id](const error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      Stream* stalled = self ? self->stream(id) : nullptr;
      if (stalled == nullptr || stalled->dispatched || stalled->closed) return;
      stalled->body_timed_out = true;
      stalled->request.body.clear();
      self->dispatch(*stalled);
    });
  }

  // Once the answer to a request whose body never ended has gone out, the
  // stream is reset with NO_ERROR: the client stops sending it, and the
  // stream does not hold the connection open.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    Stream* st = self->stream(frame->hd.stream_id);
    // Only the body timer dispatches a request before its end. No signal is needed: this runs
    // inside the writer's own send call, and the writer asks for more.
    if (st != nullptr && !st->request_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* st = self->stream(id);
    if (!st || st->dispatched) return 0;
    Request& req = st->request;
    // With a limit of 10 and 8 bytes held, 2 more are kept, but 3 drop the whole body. The handler
    // still runs, with the flag set.
    if (req.body_too_large || req.body.size() + len > st->body_limit) {
      req.body_too_large = true;
      req.body.clear();
      return 0;
    }
    req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      // Set before the erase for respond(), which may still hold the Stream.
      it->second->closed = true;
      if (it->second->body_timer) it->second->body_timer->cancel();
      self->streams_.erase(it);
    }
    return 0;
  }

  std::shared_ptr<Connection> conn_;
  // Must stay declared before the timers, which are built from it.
  const asio::any_io_executor strand_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  asio::steady_timer handlers_done_;
  int running_handlers_ = 0;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string preread) {
  // The connection's task may run without a strand; the session's tasks
  // share its state, so they all run on the session's strand.
  auto session = std::make_shared<Session>(std::move(connection));
  // This only creates the coroutine; its body starts on the strand, through co_spawn. `session`
  // keeps the object alive until it ends.
  auto run = session->run(std::move(preread));
  co_await asio::co_spawn(session->strand(), std::move(run), asio::use_awaitable);
}

}  // namespace zorvane::http::detail
