// One HTTP or HTTPS resource fetched with a single GET: its whole body as
// text or bytes in memory, or streamed into a file. Only http and https are
// used, for the request and for every redirect (at most 10), with the
// client's certificate verification; a final status outside 200 to 299 is an
// error, the body then unread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/http/status.h"
#include "zorvane/result.h"

namespace zorvane {

class Downloader {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{300};

  // A downloader with the 300-second whole-request time-out.
  static Result<Downloader> create();
  // A downloader whose every request must finish (connect to last body byte)
  // within `timeout`. Fails as the Network error "Failed to create HTTP
  // network client: {cause}" when the HTTP client cannot be set up.
  static Result<Downloader> with_timeout(std::chrono::nanoseconds timeout);

  std::chrono::nanoseconds timeout() const { return timeout_; }

  // The response body decoded to text by the charset its Content-Type names
  // (UTF-8 when none or an unknown one; a byte-order mark wins and is
  // removed; malformed bytes become U+FFFD). Blocking; when `cancel` is given
  // and becomes true the transfer is abandoned. Errors, all Network, {url} as
  // given without its user information (url_without_userinfo):
  // "Failed to download from '{url}': {cause}" (no response),
  // "HTTP {code} {reason} from '{url}'" (status outside 200 to 299),
  // "Failed to read response from '{url}': {cause}" (body not read whole).
  Result<std::string> download_text_blocking(std::string_view url, const std::atomic<bool>* cancel = nullptr) const;

  // download_text_blocking on the blocking pool. When the awaiting coroutine
  // is cancelled (a time-out around it, an aborted task) the await ends at
  // once with the runtime's cancelled error and the transfer is abandoned.
  boost::asio::awaitable<Result<std::string>> download_text(std::string url) const;

  // The body as bytes, with the same errors; and the same on the blocking pool.
  Result<std::string> download_bytes_blocking(std::string_view url, const std::atomic<bool>* cancel = nullptr) const;
  boost::asio::awaitable<Result<std::string>> download_bytes(std::string url) const;

  // The body streamed into `target` without being held in memory: written to
  // a hidden temporary file beside it, forced to the disk and renamed over
  // `target` only once the whole body has arrived, so `target` never exists
  // half-written. Any failure removes the temporary file and leaves `target`
  // as it was. Errors: the Network errors above; FileSystem at `target`
  // whose message is the bare cause when the file cannot be created,
  // written, synced or renamed. The asynchronous form runs on the blocking
  // pool and abandons the transfer when its awaiter is cancelled.
  Result<void> download_to_file_blocking(std::string_view url, const std::filesystem::path& target,
                                         const std::atomic<bool>* cancel = nullptr) const;
  boost::asio::awaitable<Result<void>> download_to_file(std::string url, std::filesystem::path target) const;

  // What one GET gives a caller that consumes the body itself.
  struct Response {
    long status = 0;
    std::string content_type;  // empty when the header is absent
  };
  // The body is handed to `sink` chunk by chunk; a sink returning false
  // abandons the transfer (reported as a read failure with `sink_error`).
  using BodySink = std::function<bool(std::string_view chunk, std::string& sink_error)>;
  Result<Response> get(std::string_view url, const BodySink& sink, const std::atomic<bool>* cancel = nullptr) const;
  // get() whose sink also learns the length the final response announced
  // (its Content-Length), none when it announced none.
  using SizedBodySink =
      std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced, std::string& sink_error)>;
  Result<Response> get_sized(std::string_view url, const SizedBodySink& sink,
                             const std::atomic<bool>* cancel = nullptr) const;

 private:
  explicit Downloader(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  Result<Response> perform(std::string_view url, const BodySink* sink, const SizedBodySink* sized_sink,
                           const std::atomic<bool>* cancel) const;
  std::chrono::nanoseconds timeout_;
};

}  // namespace zorvane
