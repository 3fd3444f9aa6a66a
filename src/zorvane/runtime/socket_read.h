// A read from a connection's socket that does not try first when the last
// read emptied the socket.
//
//   size_t n = co_await read_some(c.socket, buffer.prepare(8192), with_ec(ec));
//
// Completes like socket.async_read_some (bytes read, or the error: eof at the
// end of the stream). The difference is in the system calls. Boost.Asio's
// reactor tries every read at once, before it waits for the descriptor, and
// stops trying first only after a read that found the end of the stream. A
// kept-alive connection starts its next read right after it has sent an
// answer, long before the client can have sent the next request, so every
// request cost a recv(2) that found nothing (EAGAIN), on top of the one that
// read it: a third of a connection's system calls.
//
// This read tells the reactor a read came back short (fewer bytes than the
// buffer had room for), which means the socket's receive queue was empty at
// that moment: the next read then waits for the reactor's readiness event
// instead of trying at once. No byte can be missed: the reactor keeps that
// mark under the descriptor's lock and clears it on every readiness event,
// and bytes arriving after the short read always cause one (the socket is
// registered edge-triggered, and each arrival signals it).
//
// Built on the reactor operations of Boost.Asio 1.81 (asio::detail), as
// socket.async_read_some itself is; should a later Boost change them,
// socket.async_read_some is the drop-in replacement. A handler with a
// connected cancellation slot gets socket.async_read_some.
#pragma once

#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include <memory>
#include <utility>

static_assert(BOOST_VERSION / 100 == 1081, "read_some relies on Boost.Asio 1.81's reactor operations");

namespace zorvane::runtime {
namespace detail::socket_read {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using tcp = asio::ip::tcp;

// The socket's implementation and its service, which tcp::socket keeps to
// itself (protected members, reached through pointers to members formed in
// a derived class).
struct SocketAccess : tcp::socket {
  static auto& impl(tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};
struct ServiceAccess : ad::reactive_socket_service_base {
  static void start(ad::reactive_socket_service_base& service, base_implementation_type& impl, ad::reactor_op* op,
                    bool is_continuation) {
    (service.*(&ServiceAccess::start_op))(impl, ad::reactor::read_op, op, is_continuation, true, false);
  }
};

template <typename Handler, typename IoExecutor>
class ReceiveOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(int fd, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &ReceiveOp::do_perform, &ReceiveOp::do_complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Under the descriptor's lock, from the reactor: done_and_exhausted after
  // a short read (or the end of the stream) tells it not to try the next
  // read before a readiness event.
  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<ReceiveOp*>(base);
    // MSG_DONTWAIT: the descriptor's own mode does not matter.
    if (!ad::socket_ops::non_blocking_recv1(o->fd_, o->buffer_.data(), o->buffer_.size(), MSG_DONTWAIT, true,
                                            o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    if (o->ec_ || o->bytes_transferred_ < o->buffer_.size()) return done_and_exhausted;
    return done;
  }

  // As Boost.Asio's own receive operation completes.
  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReceiveOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  int fd_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct Initiate {
  template <typename Handler>
  void operator()(Handler&& handler, tcp::socket* socket, asio::mutable_buffer buffer) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      socket->async_read_some(buffer, std::forward<Handler>(handler));
      return;
    }
    using Op = ReceiveOp<std::decay_t<Handler>, tcp::socket::executor_type>;
    auto& impl = SocketAccess::impl(*socket);
    auto& state = impl.get_implementation();
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(state.socket_, buffer, handler, impl.get_executor());
    ServiceAccess::start(impl.get_service(), state, p.p, is_continuation);
    p.v = p.p = nullptr;
  }
};

}  // namespace detail::socket_read

template <typename Token>
auto read_some(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      detail::socket_read::Initiate{}, token, &socket, buffer);
}

}  // namespace zorvane::runtime
