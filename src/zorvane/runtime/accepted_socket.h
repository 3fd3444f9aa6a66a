// Marks a socket made from a descriptor accept(2) has just returned as the
// only descriptor of its connection, so that closing it costs one close(2);
// and, made non-blocking by accept4(2), as such.
//
//   tcp::socket socket(executor);
//   socket.assign(protocol, fd, ec);   // fd from accept4(..., SOCK_NONBLOCK | SOCK_CLOEXEC)
//   if (!ec) runtime::mark_sole_descriptor(socket), runtime::mark_non_blocking(socket);
//
// Boost.Asio cannot tell where an assigned descriptor came from, so it
// assumes a duplicate may exist and removes the descriptor from the
// reactor's epoll set (epoll_ctl) before each close: epoll drops a
// registration only when the last descriptor of the open file is closed.
// A freshly accepted descriptor, opened close-on-exec, has no duplicate
// that outlives an exec, so the close alone removes it. A child process
// forked between the accept and its exec holds a copy for that moment; an
// event the registration still reports then reaches a reactor record that
// is idle or serves another socket, whose operations simply try again
// (Boost.Asio's records are pooled and never freed while the reactor runs).
//
// Built on Boost.Asio 1.81's socket implementation, as socket_read.h is.
#pragma once

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvane/runtime/socket_read.h"

namespace zorvane::runtime {

inline void mark_sole_descriptor(boost::asio::ip::tcp::socket& socket) {
  auto& state = detail::socket_read::SocketAccess::impl(socket).get_implementation();
  state.state_ &= static_cast<boost::asio::detail::socket_ops::state_type>(~boost::asio::detail::socket_ops::possible_dup);
}

// Marks such a socket as non-blocking already (accept4's SOCK_NONBLOCK):
// Boost.Asio, not knowing the mode of an assigned descriptor, otherwise
// sets it with an ioctl(2) before the socket's first asynchronous
// operation. Its synchronous operations still wait as they should (they
// poll when the descriptor would block, unless the user asked for
// non-blocking mode).
inline void mark_non_blocking(boost::asio::ip::tcp::socket& socket) {
  auto& state = detail::socket_read::SocketAccess::impl(socket).get_implementation();
  state.state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
}

}  // namespace zorvane::runtime
