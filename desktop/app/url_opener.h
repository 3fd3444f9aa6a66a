// The URL opener: hands an http or https URL to the desktop's opener
// (xdg-open, found through PATH; `open` on macOS) and does not wait for it.
// Any other URL (file:, javascript:, a custom scheme, a text with white space
// or control characters) is refused without starting anything.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/result.h"

namespace zorvane::desktop::app {

// True for "http://" or "https://" (scheme in any case) followed by a
// non-empty host, with no white space or control character anywhere.
bool openable_url(std::string_view url);

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Fails with "Refusing to open {url}: only http and https URLs are opened",
  // or when the opener cannot be started.
  virtual Result<void> open(std::string_view url) = 0;
};

// Starts the opener program (platform/launcher.h) with the URL as its one
// argument, in a session of its own with standard streams on /dev/null, no
// other descriptor of ours (every one above 2 is closed in the child) and
// signals at their defaults, and reaps it in the background.
class ProgramUrlOpener final : public UrlOpener {
 public:
#if defined(__APPLE__)
  explicit ProgramUrlOpener(std::string program = "open") : program_(std::move(program)) {}
#else
  explicit ProgramUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
#endif
  Result<void> open(std::string_view url) override;

 private:
  std::string program_;
};

}  // namespace zorvane::desktop::app
