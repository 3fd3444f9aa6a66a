#include "zorvane/log/log.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/utils/downloader.h"
#include "zorvane/utils/duration.h"

namespace zorvane {

Result<Manifest> Manifest::load_url(const std::string& url, std::chrono::nanoseconds timeout,
                                    const std::atomic<bool>* cancel) {
  log::info("zorvane::manifest::manifest",
            "Loading manifest from URL: " + url + " (timeout: " + format_duration(timeout) + ")");
  const std::string_view u(url);
  if (u.substr(0, 7) != "http://" && u.substr(0, 8) != "https://") {
    return ZorvaneError::config("URL must start with http:// or https://");
  }
  ZORVANE_TRY_ASSIGN(Downloader downloader, Downloader::with_timeout(timeout));
  ZORVANE_TRY_ASSIGN(std::string text, downloader.download_text_blocking(url, cancel));
  ZORVANE_TRY_ASSIGN(Manifest m, from_string(text));
  m.source = url;
  return m;
}

}  // namespace zorvane
