#include "zorvane/runtime/errors.h"

namespace zorvane::runtime {

ZorvaneError cancelled_error() {
  // Made once: every wait that loses a race (a timer beside a token, a
  // time-out) ends with it, and the text of an error code is costly to make
  // (strerror under the locale's lock).
  static const ZorvaneError cancelled = ZorvaneError::io(std::make_error_code(std::errc::operation_canceled));
  return cancelled;
}

bool is_cancelled(const ZorvaneError& error) {
  return error.kind() == ErrorKind::Io && error.io_error() == std::errc::operation_canceled;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zorvane::runtime
