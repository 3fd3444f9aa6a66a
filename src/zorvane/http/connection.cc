#include "zorvane/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "zorvane/http/log_targets.h"
#include "zorvane/log/log.h"

namespace zorvane::http::detail {
// The dotted form of an IPv4 address without the printf machinery the
// library's formatting goes through (once per accepted connection).
std::string address_text(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const auto bytes = address.to_v4().to_bytes();
  std::string text;
  text.reserve(15);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back('.');
    const unsigned b = bytes[i];
    if (b >= 100) text.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) text.push_back(static_cast<char>('0' + b / 10 % 10));
    text.push_back(static_cast<char>('0' + b % 10));
  }
  return text;
}

int unsent_limit_option(const ServerOptions& options) {
  return static_cast<int>(std::min<uint32_t>(options.unsent_limit, INT32_MAX));
}

void set_connection_options(int fd, const ServerOptions& options) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int unsent = unsent_limit_option(options);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

Connection::Connection(tcp::socket s, std::string remote, std::shared_ptr<Handler> h, const ServerOptions& o,
                       std::shared_ptr<const void> owner)
    : socket(std::move(s)),
      handler(std::move(h)),
      options(o),
      remote_address(std::move(remote)),
      owner_(std::move(owner)),
      fd_(socket.native_handle()),
      timer_(socket.get_executor()) {}

void Connection::arm(std::chrono::milliseconds timeout) { arm_until(timeout, false); }
void Connection::arm_read(std::chrono::milliseconds timeout) { arm_until(timeout, true); }

void Connection::arm_until(std::chrono::milliseconds timeout, bool answerable) {
  if (answerable_.load(std::memory_order_relaxed) != answerable) answerable_.store(answerable);
  const Ticks deadline = (Clock::now() + timeout).time_since_epoch().count();
  deadline_.store(deadline);
  if (!watchdog_started_) {
    // The first wait of the connection: until now, no timer was needed.
    watchdog_started_ = true;
    std::lock_guard lock(mu_);
    watch();
    return;
  }
  // The watchdog sleeps until timer_expiry_; wake it only when the new
  // deadline comes earlier (rare: most arms move the deadline later). The
  // watchdog stores its expiry before it reads the deadline, and arm() the
  // other way round, so at least one of them sees the other's value.
  if (deadline < timer_expiry_.load()) {
    std::lock_guard lock(mu_);
    timer_.cancel();
  }
}

void Connection::disarm() { deadline_.store(kNever); }

void Connection::watch() {
  if (closed_.load()) {
    timer_expiry_.store(kNever);
    return;
  }
  // Sleep until the deadline; with none, recheck after the shortest timeout
  // so that a later arm() never needs to wake the timer.
  const auto shortest =
      std::min({options.header_timeout, options.idle_timeout, options.body_timeout, options.io_timeout});
  const Ticks now = Clock::now().time_since_epoch().count();
  Ticks deadline = deadline_.load();
  Ticks expiry = 0;
  for (;;) {
    if (now >= deadline && answerable_.load()) {
      // The read ends; the task answers and arms again for the answer.
      if (!read_timed_out_.exchange(true)) ::shutdown(fd_, SHUT_RD);
      Ticks passed = deadline;
      deadline_.compare_exchange_strong(passed, kNever);
      deadline = deadline_.load();
      continue;
    }
    if (now >= deadline) {
      shut_down_now();
      timer_expiry_.store(kNever);
      return;
    }
    expiry = deadline == kNever ? now + std::chrono::duration_cast<Clock::duration>(shortest).count() : deadline;
    timer_expiry_.store(expiry);
    const Ticks again = deadline_.load();
    if (again == deadline) break;
    deadline = again;  // an arm() came in between: it may not have seen the expiry
  }
  timer_.expires_at(Clock::time_point(Clock::duration(expiry)));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    std::lock_guard lock(self->mu_);
    self->watch();
  });
}

void Connection::shut_down_now() {
  if (closed_.exchange(true)) return;
  // Not close(): the task may be using the socket object right now. The
  // descriptor stays open until the task closes it, so its number cannot be
  // reused under us; its pending read or write ends at once.
  ::shutdown(fd_, SHUT_RDWR);
  timer_.cancel();
}

void Connection::close() {
  std::lock_guard lock(mu_);
  closed_.store(true);
  timer_.cancel();
  if (socket_closed_) return;
  socket_closed_ = true;
  // Accepted sockets are closed on exec: no child process holds this one
  // open, so the close itself ends the connection (no shutdown first).
  boost::system::error_code ec;
  socket.close(ec);
}

void Connection::begin_shutdown() {
  std::lock_guard lock(mu_);
  if (shutting_down_.exchange(true)) return;
  if (on_shutdown_) {
    on_shutdown_();
  } else if (idle.load()) {
    shut_down_now();
  }
}

bool Connection::set_on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_shutdown_ = std::move(hook);
  return shutting_down_.load();
}

Response core_answer(unsigned status, std::string_view reason, const Request* head, const Handler& handler) {
  Response answer = reason.empty()
                        ? Response::empty(status)
                        : Response::with_text(status, "text/plain; charset=utf-8", std::string(reason) + "\n");
  if (head != nullptr) handler.refused(*head, answer);
  return answer;
}

Response handler_failed(const Request& request, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(kHttpTarget, "Request handler failed", {{"error", e.what()}, {"path", std::string(request.path())}});
  } catch (...) {
    log::error(kHttpTarget, "Request handler failed", {{"path", std::string(request.path())}});
  }
  return Response::empty(500);
}

std::optional<Response> answer_at_once(Handler& handler, Request& request) {
  try {
    return handler.answer_now(request);
  } catch (...) {
    return handler_failed(request, std::current_exception());
  }
}

boost::asio::awaitable<Response> call_handler(Handler& handler, Request& request) {
  if (std::optional<Response> now = answer_at_once(handler, request)) co_return std::move(*now);
  try {
    co_return co_await handler.handle(request);
  } catch (...) {
    co_return handler_failed(request, std::current_exception());
  }
}

const std::string& current_http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = format_http_date(now);
  }
  return text;
}

bool header_safe(std::string_view text) {
  // Every header of every answer passes through here. Sixteen bytes at a
  // time where the machine has SSE2 (every x86-64 does), the last block
  // overlapping the one before; eight at a time otherwise, where a word has
  // a zero byte exactly when (x - 0x01..) & ~x & 0x80.. is not zero, and CR
  // and LF become zero bytes by an xor with their pattern.
  const char* p = text.data();
  size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    const auto bad = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
      return _mm_movemask_epi8(hit) != 0;
    };
    for (size_t i = 0; i + 16 <= n; i += 16) {
      if (bad(p + i)) return false;
    }
    return !bad(p + n - 16);
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    found |= zero_byte(word) | zero_byte(word ^ (kOnes * '\r')) | zero_byte(word ^ (kOnes * '\n'));
  }
  bool unsafe = found != 0;
  for (; i < n; ++i) {
    const char c = p[i];
    unsafe |= (c == '\r') | (c == '\n') | (c == '\0');
  }
  return !unsafe;
}

}  // namespace zorvane::http::detail
