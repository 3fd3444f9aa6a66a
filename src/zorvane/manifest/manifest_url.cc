/*
 * Loads a manifest over HTTP or HTTPS, in a blocking form and as a coroutine. Both run the same
 * steps before and after the download, so they log, refuse and parse alike and differ just in how
 * they wait. A failure at any step ends the load with that step's error.
 */
#include "zorvane/log/log.h"
#include "zorvane/manifest/log_targets.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/text.h"
#include "zorvane/utils/downloader.h"
#include "zorvane/utils/duration.h"

namespace zorvane::manifest {
namespace {

// The steps before the download: the event, the scheme check, the downloader.
// Messages and logs show the URL without its user information.
Result<Downloader> prepare(const std::string& url, std::chrono::nanoseconds timeout) {
  log::info(kManifestTarget, "Loading manifest from URL: " + url_without_userinfo(url) +
                                               " (timeout: " + format_duration(timeout) + ")");
  if (!is_http_source(url)) {
    return ZorvaneError::config("URL must start with http:// or https://");
  }
  return Downloader::with_timeout(timeout);
}

// The steps after it: the text loaded, the URL as source.
Result<Manifest> finish(const std::string& url, const std::string& text) {
  // The parser gets the URL without user information because its errors quote it; source is then
  // set to the URL as the caller gave it.
  ZORVANE_TRY_ASSIGN(Manifest m, Manifest::from_loaded_text(text, url_without_userinfo(url)));
  m.source = url;
  return m;
}

}  // namespace

// The match is case-sensitive, and nothing after the prefix is checked.
bool is_http_source(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

Result<Manifest> Manifest::load_url(const std::string& url, std::chrono::nanoseconds timeout,
                                    const std::atomic<bool>* cancel) {
  ZORVANE_TRY_ASSIGN(Downloader downloader, prepare(url, timeout));
  ZORVANE_TRY_ASSIGN(std::string text, downloader.download_text_blocking(url, cancel));
  return finish(url, text);
}

// The URL is taken by value so that the coroutine owns it while suspended; a reference could
// outlive the caller's string.
boost::asio::awaitable<Result<Manifest>> Manifest::from_url_with_timeout(std::string url,
                                                                        std::chrono::nanoseconds timeout) {
  auto downloader = prepare(url, timeout);
  if (!downloader) co_return std::move(downloader).error();
  auto text = co_await downloader.value().download_text(url);
  if (!text) co_return std::move(text).error();
  co_return finish(url, text.value());
}

boost::asio::awaitable<Result<Manifest>> Manifest::from_url(std::string url) {
  co_return co_await from_url_with_timeout(std::move(url), kUrlTimeout);
}

}  // namespace zorvane::manifest
