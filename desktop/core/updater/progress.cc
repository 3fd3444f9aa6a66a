/*
 * Adds up the bytes of a download and decides which chunks are reported. The first lock is held
 * until the call returns, so reports from concurrent chunks appear in the order of their byte
 * counts.
 */
#include "desktop/core/updater/progress.h"

#include <fmt/format.h>

#include "desktop/core/events.h"

namespace zorvane::desktop {

void DownloadProgress::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  std::lock_guard downloaded_lock(downloaded_mu_);
  downloaded_ += length;
  const std::uint64_t downloaded = downloaded_;
  if (!total) {
    console_.out(fmt::format("Downloaded: {} bytes\n", downloaded));
    return;
  }
  std::uint8_t percentage = 255;
  if (*total != 0) {
    const double exact = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
    percentage = exact >= 255.0 ? 255 : static_cast<std::uint8_t>(exact);
  }
  std::lock_guard reported_lock(reported_mu_);
  // The sum is an int: after 255 it is 260 and does not wrap around.
  if (percentage >= last_reported_ + 5 || percentage == 100) {
    last_reported_ = percentage;
    console_.out(fmt::format("Download progress: {}% ({}/{})\n", percentage, downloaded, *total));
    const std::string payload = progress_payload(downloaded, percentage, *total);
    ui_.emit(events::kDownloadProgress, payload);
  }
}

}  // namespace zorvane::desktop
