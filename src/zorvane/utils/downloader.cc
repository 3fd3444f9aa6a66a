/*
 * Runs one blocking GET through libcurl and sorts its outcome into a response or a network error.
 * The public calls all end in perform(), which makes a fresh handle per request and shares a
 * Transfer with three callbacks: one reads headers, one passes body chunks to the sink, one polls
 * for cancellation. A callback stops the transfer through its return value and leaves the reason
 * in the Transfer, since libcurl's own code cannot tell a refused status from a sink failure.
 * After the transfer, perform() reads those flags in a fixed order to choose the message.
 */
#include "zorvane/utils/downloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "zorvane/text.h"
#include "zorvane/utils/charset.h"
#include "zorvane/utils/curl_library.h"

namespace zorvane {
namespace {

constexpr long kMaxRedirects = 10;

// Lives on the stack of perform() for one request. The sinks and the cancel flag are borrowed from
// the caller, and a null pointer means that one was not given.
struct Transfer {
  const Downloader::BodySink* sink = nullptr;
  const Downloader::SizedBodySink* sized_sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // The response whose headers are being read, and what is known of it.
  long status = 0;
  bool has_location = false;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  // True once the headers of the final response are complete: from then on
  // a failure is one of reading the body.
  bool final_headers = false;
  bool status_refused = false;  // final status outside 2xx: stopped before the body
  bool cancelled = false;
  std::string sink_error;
};

// Only `s` is folded to lower case, so `prefix` must already be written in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (starts_with_nocase(line, "http/")) {
    // A new response begins (an interim one, a redirect or the final one).
    t->status = 0;
    // Without this reset, a redirect's Location, type or length would be taken for part of the
    // response that follows it.
    t->has_location = false;
    t->content_type.clear();
    t->content_length.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and a line
      // without a reason phrase works as well. With no digits the status is 0.
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
  } else if (starts_with_nocase(line, "location:")) {
    t->has_location = true;
  } else if (starts_with_nocase(line, "content-type:")) {
    t->content_type = std::string(trim(line.substr(13)));
  } else if (starts_with_nocase(line, "content-length:")) {
    const std::string_view value = trim(line.substr(15));
    std::uint64_t n = 0;
    bool digits = !value.empty();
    for (char c : value) {
      // The bound is tested before multiplying, so n * 10 + 9 cannot wrap around. A value that is
      // too large or holds a non-digit leaves the length unset, as if none had been announced.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) t->content_length = n;
  } else if (trim(line).empty() && t->status >= 200) {
    // The end of a header block. A redirect with a Location is followed;
    // any other response is the final one.
    const bool redirect = t->status >= 300 && t->status < 400 && t->has_location;
    // Interim 1xx blocks never get here, as the branch asks for a status of at least 200. A 304 or
    // another 3xx without a Location counts as final and is refused below.
    if (!redirect) {
      t->final_headers = true;
      if (t->status < 200 || t->status > 299) {
        t->status_refused = true;
        return 0;  // stop before the body
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning a count other than the one offered makes libcurl abort, and perform() then reports
  // the text the sink left in sink_error.
  if (t->sink && !(*t->sink)(std::string_view(data, size * count), t->sink_error)) return 0;
  if (t->sized_sink && !(*t->sized_sink)(std::string_view(data, size * count), t->content_length, t->sink_error)) {
    return 0;
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes libcurl abort the transfer. The flag records that the caller asked for
  // it, so the message can say so instead of giving libcurl's generic text.
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// libcurl's words for a failure, and why no socket could be opened when
// that was the cause (out of descriptors, say), which libcurl does not say.
std::string cause_of(CURLcode code, const char* detail, int socket_error) {
  // The detail buffer is more specific but may be empty, in which case the general text for the
  // code is used.
  std::string cause = detail && *detail ? detail : curl::easy_strerror(code);
  if (socket_error != 0) {
    cause += " (cannot open a socket: " + std::error_code(socket_error, std::system_category()).message() + ")";
  }
  return cause;
}

}  // namespace

Result<Downloader> Downloader::create() { return with_timeout(kDefaultTimeout); }

Result<Downloader> Downloader::with_timeout(std::chrono::nanoseconds timeout) {
  if (const std::optional<std::string> failure = curl::load()) {
    return ZorvaneError::with_context("Failed to create HTTP network client", *failure);
  }
  // Building a handle proves the client can be made; requests make their own.
  std::unique_ptr<CURL, void (*)(CURL*)> probe(curl::easy_init(), curl::easy_cleanup);
  if (!probe) return ZorvaneError::with_context("Failed to create HTTP network client", "cannot create a handle");
  return Downloader(timeout);
}

Result<Downloader::Response> Downloader::get(std::string_view url, const BodySink& sink,
                                             const std::atomic<bool>* cancel) const {
  // Passing the sink's address is enough because perform() blocks until the transfer has ended.
  return perform(url, &sink, nullptr, cancel);
}

Result<Downloader::Response> Downloader::get_sized(std::string_view url, const SizedBodySink& sink,
                                                   const std::atomic<bool>* cancel) const {
  return perform(url, nullptr, &sink, cancel);
}

Result<Downloader::Response> Downloader::perform(std::string_view url, const BodySink* sink,
                                                 const SizedBodySink* sized_sink,
                                                 const std::atomic<bool>* cancel) const {
  // libcurl needs a zero-terminated string, which a string_view does not promise.
  const std::string u(url);
  // Messages never carry the URL's user information (a password).
  const std::string shown = url_without_userinfo(u);
  auto no_response = [&](std::string_view cause) {
    return ZorvaneError::network(fmt::format("Failed to download from '{}': {}", shown, cause));
  };
  if (const std::optional<std::string> failure = curl::load()) return no_response(*failure);
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl::easy_init(), curl::easy_cleanup);
  if (!handle) return no_response("cannot create a handle");

  Transfer t;
  t.sink = sink;
  t.sized_sink = sized_sink;
  t.cancel = cancel;
  char detail[CURL_ERROR_SIZE] = {0};
  // A time-out below one millisecond would read as "none" to curl.
  const std::int64_t ns = std::max<std::int64_t>(0, timeout_.count());
  // Rounds up to whole milliseconds with a floor of 1: 1,500,000 ns becomes 2 ms, while zero and
  // negative time-outs become 1 ms.
  const long timeout_ms = std::max<long>(1, static_cast<long>(ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0)));

  CURL* h = handle.get();
  curl::easy_setopt(h, CURLOPT_URL, u.c_str());
  curl::easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects need their own limit; the option above governs only the protocol of the first URL.
  curl::easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl::easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for time-outs, which matters when requests run on several
  // threads.
  curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Behind a proxy, the reply to CONNECT would otherwise reach on_header, where its 200 and blank
  // line would pass for the final response.
  curl::easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl::easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl::easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl::easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default, and on_progress, which watches the cancel flag, would
  // not be called without this.
  curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  int socket_error = 0;
  curl::open_sockets_close_on_exec(h, &socket_error);

  const CURLcode code = curl::easy_perform(h);
  long status = 0;
  curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) status = t.status;

  auto http_status = [&] {
    return ZorvaneError::network(fmt::format("HTTP {} {} from '{}'", status, http::reason_phrase(status), shown));
  };
  // Comes before the check of `code`, because stopping in on_header also makes the transfer fail,
  // and the status is the real cause.
  if (t.status_refused) return http_status();
  if (code != CURLE_OK) {
    // The causes known on this side go first: cancellation, then the sink's message, then
    // libcurl's. An aborted callback would otherwise show only as a generic write or callback
    // error.
    const std::string cause = t.cancelled ? "the download was cancelled"
                              : !t.sink_error.empty() ? t.sink_error
                                                      : cause_of(code, detail, socket_error);
    // Decides between the two messages: with the final headers complete the body was at fault;
    // before that, as with a refused connection or too many redirects, there was no usable
    // response.
    if (t.final_headers) {
      return ZorvaneError::network(fmt::format("Failed to read response from '{}': {}", shown, cause));
    }
    return no_response(cause);
  }
  // A redirect curl did not follow, or an answer without a header block.
  if (status < 200 || status > 299) return http_status();
  return Response{status, t.content_type};
}

Result<std::string> Downloader::download_bytes_blocking(std::string_view url, const std::atomic<bool>* cancel) const {
  std::string body;
  ZORVANE_TRY(get(
      url,
      [&](std::string_view chunk, std::string&) {
        body.append(chunk);
        return true;
      },
      cancel));
  return body;
}

Result<std::string> Downloader::download_text_blocking(std::string_view url, const std::atomic<bool>* cancel) const {
  std::string body;
  ZORVANE_TRY_ASSIGN(
      Response r, get(
                      url,
                      [&](std::string_view chunk, std::string&) {
                        body.append(chunk);
                        return true;
                      },
                      cancel));
  // Decoding waits for the whole body, so a multi-byte character split between two chunks stays
  // intact. The type is that of the final response, since on_header clears it at each new status
  // line.
  const std::string label = charset_of_content_type(r.content_type).value_or("utf-8");
  return decode_text(body, label);
}

}  // namespace zorvane
