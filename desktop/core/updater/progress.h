// The download progress routine of an update: for each chunk, the bytes so
// far; with a known total a report ("Download progress: {}% ({}/{})\n" and
// the "update-download-progress" event) whenever the percentage has grown by
// at least 5 since the last report or reached 100; without one, the line
// "Downloaded: {} bytes\n" and no event. The percentage is
// downloaded / total x 100 truncated and capped at 255 (a total of 0 gives 255).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

class DownloadProgress {
 public:
  DownloadProgress(UiHost& ui, Console& console) : ui_(ui), console_(console) {}
  void on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  UiHost& ui_;
  Console& console_;
  std::mutex downloaded_mu_;  // taken first
  std::uint64_t downloaded_ = 0;
  std::mutex reported_mu_;
  std::uint8_t last_reported_ = 0;
};

}  // namespace zorvane::desktop
