#include "zorvane/runtime/errors.h"

namespace zorvane::runtime {

ZorvaneError cancelled_error() { return ZorvaneError::io(std::make_error_code(std::errc::operation_canceled)); }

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
