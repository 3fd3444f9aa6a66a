/*
 * Sends one GET over a TCP socket and reduces the answer to a status code or nothing. get_status
 * turns the host into candidate addresses and builds the request, probe_all tries them in order,
 * and attempt makes one connection and classifies how it ended. One time-out covers the whole
 * chain, so time spent on the first address is lost to the second.
 */
#include "desktop/core/http_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <vector>

#include "zorvane/runtime/with_timeout.h"

namespace zorvane::desktop {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One attempt's outcome: an answer, no connection (try the next address), or
// a connection that gave no usable answer (stop there).
struct Attempt {
  enum class Kind { Answer, NoConnection, NoAnswer };
  // The default matters: a bare Attempt{} below means the connection was made but gave nothing
  // usable.
  Kind kind = Kind::NoAnswer;
  int status = 0;
};

// "HTTP/1.x NNN ..." -> NNN, or -1.
int status_of(std::string_view head) {
  if (head.rfind("HTTP/", 0) != 0) return -1;
  const auto space = head.find(' ');
  // All three digits must be present. "HTTP/1.1 204" has its space at 8 and a length of 12, which
  // just passes.
  if (space == std::string_view::npos || head.size() < space + 4) return -1;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

asio::awaitable<Attempt> attempt(asio::ip::address address, std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  // Opened closed on exec (asio's own open is not): a child the shell starts
  // meanwhile must not inherit the connection.
  const tcp::endpoint peer(address, port);
  const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Attempt{Attempt::Kind::NoConnection, 0};
  tcp::socket socket(ex);
  boost::system::error_code assign_ec;
  socket.assign(peer.protocol(), fd, assign_ec);
  // Until assign succeeds the socket doesn't own fd, so it is closed by hand here; afterwards the
  // socket's destructor closes it.
  if (assign_ec) {
    ::close(fd);
    co_return Attempt{Attempt::Kind::NoConnection, 0};
  }
  auto [connect_ec] = co_await socket.async_connect(peer, kAsTuple);
  if (connect_ec) co_return Attempt{Attempt::Kind::NoConnection, 0};
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
  (void)written;
  if (write_ec) co_return Attempt{};
  // The cap bounds memory: a head that doesn't end within 64 KiB fails the read and counts as no
  // answer.
  asio::streambuf buffer(64 * 1024);
  while (true) {
    auto [read_ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kAsTuple);
    if (read_ec) co_return Attempt{};
    const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    // The read may have fetched bytes past the blank line. Dropping only n keeps them for the next
    // round, where a final answer may follow an interim one.
    buffer.consume(n);
    const int code = status_of(head);
    // A malformed head gives -1 and stops here. Codes 100 to 199 pass neither test and loop, so
    // 103 followed by 200 reports 200.
    if (code < 100) co_return Attempt{};
    if (code >= 200) co_return Attempt{Attempt::Kind::Answer, code};
  }
}

asio::awaitable<std::optional<int>> probe_all(std::vector<asio::ip::address> addresses, std::uint16_t port,
                                              std::string request) {
  for (const auto& address : addresses) {
    const Attempt a = co_await attempt(address, port, request);
    if (a.kind == Attempt::Kind::Answer) co_return a.status;
    // A peer that accepted the connection settles the result, so the remaining addresses are not
    // tried.
    if (a.kind == Attempt::Kind::NoAnswer) co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<int>> LoopbackHttpProbe::get_status(std::string host, std::uint16_t port,
                                                                  std::string path) {
  std::vector<asio::ip::address> addresses;
  if (host == "localhost") {
    addresses = {asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()};
  } else {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return std::nullopt;
    addresses.push_back(address);
  }
  // An IPv6 literal needs brackets to separate it from the port: ::1 with port 8080 becomes
  // [::1]:8080.
  const std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n", path, host_header, port);
  auto op = probe_all(std::move(addresses), port, std::move(request));
  std::optional<std::optional<int>> done = co_await runtime::with_timeout(timeout_, std::move(op));
  // The outer optional is empty on time-out; the inner one is the probe's own result.
  if (!done) co_return std::nullopt;
  co_return *done;
}

}  // namespace zorvane::desktop
