/*
 * Builds and recognises strands by asking a type-erased executor for its concrete type. target()
 * matches exact types and gives null otherwise, so the strand types probed in is_strand have to
 * cover each type new_strand can produce.
 */
#include "zorvane/runtime/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zorvane::runtime {
namespace {

namespace asio = boost::asio;
using Plain = asio::io_context::executor_type;
// The io_context's executor with outstanding work tracked, as any_io_executor
// holds it after a work-tracking property change.
using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* tracked = executor.target<Tracked>()) return asio::make_strand(*tracked);
  // An executor that is already a strand lands here too and gets wrapped in a second one;
  // serialized() checks first to avoid that.
  return asio::make_strand(executor);
}

bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<Plain>>() != nullptr || executor.target<asio::strand<Tracked>>() != nullptr ||
         executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::any_io_executor serialized(const asio::any_io_executor& executor) {
  return is_strand(executor) ? executor : new_strand(executor);
}

asio::any_io_executor strand_base(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::strand<Plain>>()) return plain->get_inner_executor();
  if (const auto* tracked = executor.target<asio::strand<Tracked>>()) return tracked->get_inner_executor();
  // A strand over a type-erased executor also comes back unchanged, so is_strand() can still be
  // true for the result.
  return executor;
}

}  // namespace zorvane::runtime
