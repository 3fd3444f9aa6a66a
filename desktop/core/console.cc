/*
 * Writes console text to stdout or stderr and flushes it at once. One mutex covers both streams,
 * so concurrent calls can't mix their text.
 */
#include <cstdio>
#include <mutex>

#include "desktop/core/ui_host.h"

namespace zorvane::desktop {
namespace {

std::mutex& console_mutex() {
  static std::mutex mu;
  return mu;
}

void write_all(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void StdConsole::out(std::string_view text) { write_all(stdout, text); }
void StdConsole::err(std::string_view text) { write_all(stderr, text); }

}  // namespace zorvane::desktop
