// The listener: one acceptor handing connections to the connection loops (or
// to the executor), the registry of open connections, and graceful shutdown.
// What is spoken on a connection is in http1.cc and http2.cc.
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "zorvane/http/log_targets.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/accepted_socket.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/start_here.h"
#include "zorvane/runtime/strand.h"

namespace zorvane::http {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::tcp;
using boost::system::error_code;

constexpr int kAcceptBatch = 16;

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class ServerImpl final : public Server {
 public:
  // `listener` runs on `loops[home]`, or on a strand of `executor` when
  // `loops` is empty.
  ServerImpl(const asio::any_io_executor& executor, std::unique_ptr<tcp::acceptor> listener,
             std::vector<asio::any_io_executor> loops, size_t home, const tcp::endpoint& bound,
             std::shared_ptr<Handler> handler, ServerOptions options)
      : listener_(std::move(listener)),
        loops_(std::move(loops)),
        home_(home),
        handler_(std::move(handler)),
        options_(std::move(options)),
        plain_(runtime::strand_base(executor)),
        strand_per_connection_(handler_->needs_strand() && loops_.empty()),
        port_(bound.port()),
        address_(bound.address().to_string() + ":" + std::to_string(port_)),
        loads_(std::make_unique<std::atomic<size_t>[]>(std::max<size_t>(loops_.size(), 1))) {}

  void start() override {
    std::lock_guard lock(mu_);
    if (started_ || shutdown_requested_) return;
    started_ = true;
    auto self = std::static_pointer_cast<ServerImpl>(shared_from_this());
    asio::co_spawn(listener_->get_executor(), accept_loop(self), asio::detached);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> open;
    bool accepting = false;
    {
      std::lock_guard lock(mu_);
      if (shutdown_requested_) return;
      shutdown_requested_ = true;
      stopping_.store(true, std::memory_order_relaxed);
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
    if (accepting) {
      asio::post(listener_->get_executor(), [self] {
        error_code ec;
        self->listener_->close(ec);
      });
    } else {
      error_code ec;
      listener_->close(ec);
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
  // Takes every connection that is waiting at each wake-up, up to a batch,
  // and hands each to the loop that is to serve it. One acceptor per
  // listening socket: when every loop watched the socket, each arrival woke
  // all of them and all but one found nothing to accept.
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    tcp::acceptor& listener = *listener_;
    asio::steady_timer backoff(listener.get_executor());
    // The connections of one wake-up, per loop: each loop is handed its
    // share at once, woken once for all of them.
    std::vector<std::vector<std::shared_ptr<Connection>>> taken(std::max<size_t>(loops_.size(), 1));
    for (;;) {
      error_code ec;
      co_await listener.async_wait(tcp::acceptor::wait_read, with_ec(ec));
      if (ec == asio::error::operation_aborted || !listener.is_open()) break;
      for (int i = 0; i < kAcceptBatch && !ec; ++i) {
        tcp::endpoint peer;
        const int fd = accept_now(listener, peer, ec);
        if (fd < 0) continue;
        if (stopping_.load(std::memory_order_relaxed)) {
          ::close(fd);  // as admit() does once shutdown has begun
          continue;
        }
        if (!inherits_socket_options(fd)) detail::set_connection_options(fd, options_);
        // The usual short exchange (a probe, a page, one request and the
        // end) is over here, on this thread, before anything is made for
        // the connection; the others get their socket and task.
        std::string remote = detail::address_text(peer.address());
        detail::FirstRead first;
        if (detail::serve_first_at_once(fd, remote, *handler_, options_, first)) continue;
        const size_t loop = loops_.empty() ? 0 : loop_for_next();
        const auto& executor = loops_.empty() ? plain_ : loops_[loop];
        std::optional<tcp::socket> socket = socket_of(fd, peer, executor, ec);
        if (!socket) continue;
        if (auto conn = admit(self, std::move(*socket), std::move(remote), loop)) {
          conn->first = std::move(first);
          taken[loop].push_back(std::move(conn));
        }
      }
      for (size_t loop = 0; loop < taken.size(); ++loop) {
        if (!taken[loop].empty()) serve(self, std::move(taken[loop]), loop);
        taken[loop].clear();
      }
      // Out of descriptors or memory: wait a little instead of spinning;
      // connections that end meanwhile free what the next accept needs.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        log::warn(kHttpTarget, "Accept failed", {{"address", address_}, {"error", ec.message()}});
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(with_ec(ec));
      }
    }
    {
      std::lock_guard lock(mu_);
      accept_done_ = true;
    }
    maybe_finish();
  }

  // One waiting connection's descriptor, non-blocking and closed on exec (a
  // child process started meanwhile does not hold it open). -1, and an
  // error, when none is waiting (would_block) or the accept failed; a
  // connection that ended before it was taken is skipped.
  static int accept_now(tcp::acceptor& listener, tcp::endpoint& peer, error_code& ec) {
    for (;;) {
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ec = error_code(errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category());
        return -1;
      }
      peer.resize(length);
      return fd;
    }
  }

  // The socket of an accepted descriptor, on `executor`; nothing (and the
  // descriptor closed) when it cannot be registered.
  static std::optional<tcp::socket> socket_of(int fd, const tcp::endpoint& peer, const asio::any_io_executor& executor,
                                              error_code& ec) {
    tcp::socket socket(executor);
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    runtime::mark_sole_descriptor(socket);
    runtime::mark_non_blocking(socket);
    return socket;
  }

  // The loop that serves the next connection: the acceptor's own, unless it
  // already serves more than one connection over the least loaded loop (then
  // that one). A connection served where it was accepted costs no hand-over
  // to another thread (a wake-up of its loop), and a burst of keep-alive
  // connections still spreads over the loops.
  size_t loop_for_next() const {
    size_t least = home_;
    size_t least_load = loads_[home_].load(std::memory_order_relaxed);
    const size_t own_load = least_load;
    for (size_t i = 0; i < loops_.size(); ++i) {
      const size_t load = loads_[i].load(std::memory_order_relaxed);
      if (load < least_load) {
        least = i;
        least_load = load;
      }
    }
    return own_load > least_load + 1 ? least : home_;
  }

  // The new connection, registered and counted on `loop`; nothing (and
  // the socket closed) once shutdown has begun.
  std::shared_ptr<Connection> admit(const std::shared_ptr<ServerImpl>& self, tcp::socket socket, std::string remote,
                                    size_t loop) {
    auto conn = std::make_shared<Connection>(std::move(socket), std::move(remote), handler_, options_, self);
    if (!add(conn)) {
      conn->close();
      return nullptr;
    }
    loads_[loop].fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  // Starts the tasks of connections admitted on `loop`, in the order
  // accepted. Posted: the accept loop goes on at once, and another thread
  // (the loop chosen, or on the shared executor any) starts them. A loop
  // runs one handler at a time, so a connection on a loop needs no strand.
  // Started where the posted function runs (runtime::start_here), the
  // connection's task reads its first request at once, without the
  // dispatch and the work guards of a spawn; one that needs a strand of its
  // own is spawned on it.
  void serve(const std::shared_ptr<ServerImpl>& self, std::vector<std::shared_ptr<Connection>> conns, size_t loop) {
    const auto own = conns.front()->socket.get_executor();
    asio::post(own, [self, conns = std::move(conns), own, loop]() mutable {
      for (auto& conn : conns) {
        if (self->strand_per_connection_) {
          asio::co_spawn(runtime::new_strand(own), connection_task(self, std::move(conn), loop), asio::detached);
        } else {
          runtime::start_here(own, connection_task(self, std::move(conn), loop));
        }
      }
    });
  }

  // One connection's task, from its first byte until it is closed and
  // unregistered.
  static asio::awaitable<void> connection_task(std::shared_ptr<ServerImpl> self, std::shared_ptr<Connection> conn,
                                               size_t loop) {
    const Connection* raw = conn.get();
    try {
      co_await detail::run_connection(std::move(conn));
    } catch (...) {
      log::error(kHttpTarget, "Connection task failed", {{"address", self->address_}});
    }
    self->loads_[loop].fetch_sub(1, std::memory_order_relaxed);
    self->remove(raw);
  }

  // Whether accepted sockets come with the listener's TCP_NODELAY and
  // TCP_NOTSENT_LOWAT (Linux copies them from the listening socket), asked
  // of the first connection only: then no connection sets them again.
  bool inherits_socket_options(int fd) {
    int known = inherits_options_.load(std::memory_order_relaxed);
    if (known < 0) {
      int no_delay = 0;
      int unsent = 0;
      socklen_t size = sizeof no_delay;
      const bool delay_ok = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size) == 0 && no_delay != 0;
      size = sizeof unsent;
      const bool unsent_ok = ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &size) == 0 &&
                             unsent == detail::unsent_limit_option(options_);
      known = delay_ok && unsent_ok ? 1 : 0;
      inherits_options_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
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

  // Used by the accept loop only (and closed on its executor).
  const std::unique_ptr<tcp::acceptor> listener_;
  // The connection loops, and the one the listener runs on; none when the
  // connections run on the executor.
  const std::vector<asio::any_io_executor> loops_;
  const size_t home_;
  std::shared_ptr<Handler> handler_;
  const ServerOptions options_;
  // The executor beneath the given one's strand (if any): the sockets' own
  // when the connections run on the shared executor.
  const asio::any_io_executor plain_;
  const bool strand_per_connection_;
  const uint16_t port_;
  const std::string address_;
  // Connections served per loop.
  const std::unique_ptr<std::atomic<size_t>[]> loads_;
  // -1 until the first connection tells; then 1 when accepted sockets carry
  // the listener's socket options, else 0.
  std::atomic<int> inherits_options_{-1};

  mutable std::mutex mu_;
  bool started_ = false;
  bool shutdown_requested_ = false;
  // shutdown_requested_, for the accept loop to read without the lock.
  std::atomic<bool> stopping_{false};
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

// Where the connections run: the connection loops of the executor's runtime
// (empty when they are to run on the executor), and the one loop the
// listener moves to. Listeners take the loops in turn, so that the servers
// of one process do not all accept on the same thread.
struct Placement {
  std::vector<asio::any_io_executor> loops;
  size_t home = 0;
};

Result<Placement> place_on_loops(std::unique_ptr<tcp::acceptor>& listener, const asio::any_io_executor& executor,
                                 bool wanted) {
  static std::atomic<size_t> next_home{0};
  Placement placement;
  runtime::Runtime* const runtime = wanted ? runtime::runtime_of(executor) : nullptr;
  if (runtime == nullptr) return placement;
  placement.loops = runtime->connection_executors();
  if (placement.loops.empty()) return placement;
  placement.home = next_home.fetch_add(1, std::memory_order_relaxed) % placement.loops.size();
  error_code ec;
  const auto protocol = listener->local_endpoint(ec).protocol();
  // Released, so that the shared io_context's epoll no longer watches it.
  const int fd = ec ? -1 : listener->release(ec);
  if (ec) return ZorvaneError::network(ec.message());
  listener = std::make_unique<tcp::acceptor>(placement.loops[placement.home]);
  listener->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ZorvaneError::network(ec.message());
  }
  return placement;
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
std::optional<Response> Handler::answer_now(Request&) { return std::nullopt; }
bool Handler::needs_strand() const { return true; }
void Handler::refused(const Request&, Response&) const {}

std::shared_ptr<Handler> make_handler(std::function<asio::awaitable<Response>(Request&)> fn, uint64_t body_limit) {
  return std::make_shared<FunctionHandler>(std::move(fn), body_limit);
}

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, const std::string& address,
                                             uint16_t port, std::shared_ptr<Handler> handler, ServerOptions options) {
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return ZorvaneError::network("invalid listen address '" + address + "': " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  auto listener = std::make_unique<tcp::acceptor>(runtime::new_strand(executor));
  tcp::acceptor& acceptor = *listener;
  open_closed_on_exec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) detail::set_connection_options(acceptor.native_handle(), options);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // the accept loop takes what is waiting
  if (ec) return ZorvaneError::network(ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return ZorvaneError::network(ec.message());
  auto placement = place_on_loops(listener, executor, options.connection_loops);
  if (!placement) return std::move(placement).error();
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(executor, std::move(listener),
                                                              std::move(placement->loops), placement->home, bound,
                                                              std::move(handler), std::move(options)));
}

}  // namespace zorvane::http
