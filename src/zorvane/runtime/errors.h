// How the kit reports failures: as values, never as exceptions.
//
// Every wait of the kit (locks, semaphore, token, timer, run_blocking) that is
// cancelled while it is pending completes with `cancelled_error()`. Callers
// tell it apart from real failures with `is_cancelled(error)`:
//
//   auto r = co_await run_blocking([] { return read_marker(path); });
//   if (!r && runtime::is_cancelled(r.error())) co_return;  // we were abandoned
//
// Values rather than exceptions, because the `||` operator of the coroutine
// library does not let a branch that throws win: an operation that reports its
// failure by throwing would keep a time-out waiting for its whole duration.
//
// One rule of the coroutine library stays: a coroutine whose cancellation has
// already been delivered throws boost::system::system_error(operation_aborted)
// at its next co_await (unless it turned that off with
// this_coro::throw_if_cancelled(false)). A task that is abandoned therefore
// unwinds, releasing its guards and permits on the way.
#pragma once

#include <exception>
#include <string>

#include "zorvane/error.h"

namespace zorvane::runtime {

// The error a cancelled wait completes with: an I/O error carrying
// std::errc::operation_canceled.
ZorvaneError cancelled_error();

// True for the error of a cancelled wait.
bool is_cancelled(const ZorvaneError& error);

// The text of an escaped exception: what() of a std::exception, else
// "unknown exception".
std::string exception_text(std::exception_ptr e);

}  // namespace zorvane::runtime
