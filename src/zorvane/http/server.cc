// The listener: accepting on the connection loops (or on the executor), the
// registry of open connections, and graceful shutdown. What is spoken on a
// connection is in http1.cc and http2.cc.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zorvane/http/connection.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/strand.h"

namespace zorvane::http {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::tcp;
using boost::system::error_code;

constexpr std::string_view kTarget = "zorvane::utils::http";
constexpr int kAcceptBatch = 16;

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class ServerImpl final : public Server {
 public:
  // `listeners`: one per connection loop, or the one acceptor on a strand of
  // `executor` (`on_loops` false).
  ServerImpl(const asio::any_io_executor& executor, std::vector<std::unique_ptr<tcp::acceptor>> listeners,
             bool on_loops, const tcp::endpoint& bound, std::shared_ptr<Handler> handler, ServerOptions options)
      : listeners_(std::move(listeners)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        plain_(runtime::strand_base(executor)),
        strand_per_connection_(handler_->needs_strand() && !on_loops),
        on_loops_(on_loops),
        port_(bound.port()),
        address_(bound.address().to_string() + ":" + std::to_string(port_)),
        loads_(std::make_unique<std::atomic<size_t>[]>(listeners_.size())) {}

  void start() override {
    std::lock_guard lock(mu_);
    if (started_ || shutdown_requested_) return;
    started_ = true;
    accepting_ = listeners_.size();
    auto self = std::static_pointer_cast<ServerImpl>(shared_from_this());
    for (size_t i = 0; i < listeners_.size(); ++i) {
      asio::co_spawn(listeners_[i]->get_executor(), accept_loop(self, i), asio::detached);
    }
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> open;
    bool accepting = false;
    {
      std::lock_guard lock(mu_);
      if (shutdown_requested_) return;
      shutdown_requested_ = true;
      accepting = started_;
      if (!started_) accept_done_ = true;
      for (auto& [ptr, weak] : connections_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    // The connections hear of the shutdown before the listener closes, so
    // that once it no longer accepts, every request still being answered is
    // answered with "connection: close".
    for (auto& c : open) c->begin_shutdown();
    auto self = std::static_pointer_cast<ServerImpl>(shared_from_this());
    for (auto& listener : listeners_) {
      if (accepting) {
        asio::post(listener->get_executor(), [self, &listener = *listener] {
          error_code ec;
          listener.close(ec);
        });
      } else {
        error_code ec;
        listener->close(ec);
      }
    }
    maybe_finish();
  }

  bool finished() const override { return done_.is_cancelled(); }
  asio::awaitable<void> wait() override {
    const runtime::CancelToken done = done_;
    (void)co_await done.async_wait();
  }
  uint16_t port() const override { return port_; }
  std::string address() const override { return address_; }
  size_t open_connections() const override {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self, size_t index) {
    tcp::acceptor& listener = *listeners_[index];
    asio::steady_timer backoff(listener.get_executor());
    for (;;) {
      error_code ec;
      co_await listener.async_wait(tcp::acceptor::wait_read, with_ec(ec));
      if (ec == asio::error::operation_aborted || !listener.is_open()) break;
      // Each wake-up takes the connections that are waiting, up to a batch.
      for (int i = 0; i < kAcceptBatch && !ec; ++i) {
        tcp::endpoint peer;
        const size_t loop = loop_for_next(index);
        const auto& executor = on_loops_ ? listeners_[loop]->get_executor() : plain_;
        if (auto socket = accept_now(listener, executor, peer, ec)) serve(self, std::move(*socket), peer, loop);
      }
      // Out of descriptors or memory: wait a little instead of spinning;
      // connections that end meanwhile free what the next accept needs.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        log::warn(kTarget, "Accept failed", {{"address", address_}, {"error", ec.message()}});
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(with_ec(ec));
      }
    }
    {
      std::lock_guard lock(mu_);
      if (--accepting_ == 0) accept_done_ = true;
    }
    maybe_finish();
  }

  // One waiting connection, non-blocking and closed on exec (a child process
  // started meanwhile does not hold it open), its socket on `executor`.
  // Nothing, and an error, when none is waiting (would_block) or the accept
  // failed; a connection that ended before it was taken is skipped.
  static std::optional<tcp::socket> accept_now(tcp::acceptor& listener, const asio::any_io_executor& executor,
                                               tcp::endpoint& peer, error_code& ec) {
    for (;;) {
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ec = error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
        return std::nullopt;
      }
      peer.resize(length);
      tcp::socket socket(executor);
      socket.assign(peer.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return std::nullopt;
      }
      return socket;
    }
  }

  // The loop that serves the next connection that loop `accepting` takes:
  // its own, unless it already serves more than one connection over the
  // least loaded loop (then that one). The loops race for each arrival, and
  // one that wakes up first could otherwise take a whole burst of
  // keep-alive connections and serve them alone.
  size_t loop_for_next(size_t accepting) const {
    size_t least = accepting;
    size_t least_load = loads_[accepting].load(std::memory_order_relaxed);
    const size_t own_load = least_load;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      const size_t load = loads_[i].load(std::memory_order_relaxed);
      if (load < least_load) {
        least = i;
        least_load = load;
      }
    }
    return own_load > least_load + 1 ? least : accepting;
  }

  void serve(const std::shared_ptr<ServerImpl>& self, tcp::socket socket, const tcp::endpoint& peer, size_t loop) {
    auto conn = std::make_shared<Connection>(std::move(socket), peer, handler_, options_, self);
    if (!add(conn)) {
      conn->close();
      return;
    }
    loads_[loop].fetch_add(1, std::memory_order_relaxed);
    // Posted: the accept loop goes on at once, and another thread (the
    // loop chosen, or on the shared executor any) can take the new
    // connection. A loop runs one handler at a time, so a connection on a
    // loop needs no strand.
    const auto own = conn->socket.get_executor();
    asio::post(own, [self, conn = std::move(conn), own, loop]() mutable {
      const auto ex = self->strand_per_connection_ ? runtime::new_strand(own) : own;
      auto* raw = conn.get();
      asio::co_spawn(ex, detail::run_connection(std::move(conn)), [self, raw, loop](std::exception_ptr failure) {
        if (failure) log::error(kTarget, "Connection task failed", {{"address", self->address_}});
        self->loads_[loop].fetch_sub(1, std::memory_order_relaxed);
        self->remove(raw);
      });
    });
  }

  bool add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu_);
    if (shutdown_requested_) return false;
    connections_.emplace(conn.get(), conn);
    return true;
  }

  void remove(const Connection* conn) {
    {
      std::lock_guard lock(mu_);
      connections_.erase(conn);
      if (!shutdown_requested_ || !accept_done_ || !connections_.empty()) return;
    }
    done_.cancel();
  }

  void maybe_finish() {
    {
      std::lock_guard lock(mu_);
      if (!shutdown_requested_ || !accept_done_ || !connections_.empty()) return;
    }
    done_.cancel();
  }

  // Each used by its own accept loop only (and closed on its executor).
  const std::vector<std::unique_ptr<tcp::acceptor>> listeners_;
  std::shared_ptr<Handler> handler_;
  const ServerOptions options_;
  // The executor beneath the given one's strand (if any): the sockets' own
  // when the connections run on the shared executor.
  const asio::any_io_executor plain_;
  const bool strand_per_connection_;
  const bool on_loops_;
  const uint16_t port_;
  const std::string address_;
  // Connections served per listener's loop.
  const std::unique_ptr<std::atomic<size_t>[]> loads_;

  mutable std::mutex mu_;
  bool started_ = false;
  bool shutdown_requested_ = false;
  size_t accepting_ = 0;  // accept loops still running
  bool accept_done_ = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  runtime::CancelToken done_;  // cancelled once finished
};

// Opens the listening socket closed on exec, as every descriptor of a
// listener is: acceptor.open() gives a socket a child process started
// meanwhile (a service, the desktop's helpers) would inherit and hold the
// port with, after we stop listening.
void open_closed_on_exec(tcp::acceptor& acceptor, const tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// One listener per connection loop of the executor's runtime, each its own
// descriptor of the one listening socket (so that each loop's epoll reports
// it to that loop), the first taking over `acceptor`'s; empty when the
// connections are to run on the executor.
Result<std::vector<std::unique_ptr<tcp::acceptor>>> loop_listeners(tcp::acceptor& acceptor,
                                                                   const asio::any_io_executor& executor,
                                                                   bool wanted) {
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  runtime::Runtime* const runtime = wanted ? runtime::runtime_of(executor) : nullptr;
  if (runtime == nullptr) return listeners;
  error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  // Released, so that the shared io_context's epoll no longer watches it.
  const int fd = ec ? -1 : acceptor.release(ec);
  if (ec) return ZorvaneError::network(ec.message());
  for (const auto& loop : runtime->connection_executors()) {
    const int own = listeners.empty() ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The listeners made so far close their descriptors when returned.
    if (own < 0) return ZorvaneError::network(error_code(errno, boost::system::system_category()).message());
    auto listener = std::make_unique<tcp::acceptor>(loop);
    listener->assign(protocol, own, ec);
    if (ec) {
      ::close(own);
      return ZorvaneError::network(ec.message());
    }
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

class FunctionHandler final : public Handler {
 public:
  FunctionHandler(std::function<asio::awaitable<Response>(Request&)> fn, uint64_t limit)
      : fn_(std::move(fn)), limit_(limit) {}
  uint64_t body_limit(const Request&) const override { return limit_; }
  asio::awaitable<Response> handle(Request& request) override { return fn_(request); }

 private:
  std::function<asio::awaitable<Response>(Request&)> fn_;
  uint64_t limit_;
};

}  // namespace

uint64_t Handler::body_limit(const Request&) const { return 1024 * 1024; }
bool Handler::needs_strand() const { return true; }

std::shared_ptr<Handler> make_handler(std::function<asio::awaitable<Response>(Request&)> fn, uint64_t body_limit) {
  return std::make_shared<FunctionHandler>(std::move(fn), body_limit);
}

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, const std::string& address,
                                             uint16_t port, std::shared_ptr<Handler> handler, ServerOptions options) {
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return ZorvaneError::network("invalid listen address '" + address + "': " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(runtime::new_strand(executor));
  open_closed_on_exec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // the accept loops take what is waiting
  if (ec) return ZorvaneError::network(ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return ZorvaneError::network(ec.message());
  auto listeners = loop_listeners(acceptor, executor, options.connection_loops);
  if (!listeners) return std::move(listeners).error();
  const bool on_loops = !listeners->empty();
  if (!on_loops) listeners->push_back(std::make_unique<tcp::acceptor>(std::move(acceptor)));
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(executor, std::move(listeners).value(),
                                                              on_loops, bound, std::move(handler),
                                                              std::move(options)));
}

}  // namespace zorvane::http
