// Strands as the runtime makes them. A strand over the io_context's own
// executor is held by its concrete type: it then fits in the small buffer of
// an any_io_executor, so that copying the executor, and the property changes
// every asynchronous operation makes on it, allocate nothing. A strand over a
// type-erased executor does not fit and costs a heap block per such change.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zorvane::runtime {

// A new strand over `executor`.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// True when `executor` is a strand (over the io_context's executor, plain or
// tracking work, or over a type-erased one).
bool is_strand(const boost::asio::any_io_executor& executor);

// `executor` itself when it is a strand, else a new strand over it. For
// children that must not run at the same time as each other (the branches of
// a parallel group, whose cancellation signals are not thread-safe) when the
// caller may be on the bare multi-threaded executor.
boost::asio::any_io_executor serialized(const boost::asio::any_io_executor& executor);

// The io_context executor beneath a strand made by new_strand over it, or
// `executor` itself when it is no such strand. For work that is to run
// beside the caller's strand rather than inside it.
boost::asio::any_io_executor strand_base(const boost::asio::any_io_executor& executor);

}  // namespace zorvane::runtime
