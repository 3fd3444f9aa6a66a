#include "zorvane/reconciler/controller/source_cache.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "zorvane/archive/archive_extractor.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/log_targets.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"
#include "zorvane/utils/held_temporary.h"
#include "zorvane/utils/uuid.h"

namespace zorvane::reconciler {
using manifest::is_single_path_component;
using manifest::Service;

namespace {

namespace fs = std::filesystem;

// The names of the temporaries beside a cache entry: a download's part file
// (".{archive}.{uuid}.part", made by the downloader) and an unpacking's
// staging directory.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kStagingPrefix = ".extracted.";
constexpr std::string_view kStagingSuffix = ".tmp";

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  return name.ends_with(kPartSuffix) || (name.starts_with(kStagingPrefix) && name.ends_with(kStagingSuffix));
}

// The directories right below `dir`, not through links; none when it cannot be listed.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
  }
  return out;
}

// A plain existence test following links; a test that fails counts as absent.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Removes a temporary tree of ours; links inside it are removed, not followed.
void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// An unpacking error as the caller sees it: a path inside the staging
// directory is named at its place under "extracted".
ZorvaneError seen_at_destination(ZorvaneError error, const fs::path& staging, const fs::path& extracted) {
  if (error.kind() != ErrorKind::FileSystem) return error;
  const fs::path relative = error.path().lexically_relative(staging);
  if (relative.empty() || *relative.begin() == "..") return error;
  return ZorvaneError::file_system(relative == "." ? extracted : extracted / relative, error.message());
}

// The archive at A, downloaded into place when it is missing.
boost::asio::awaitable<Result<fs::path>> download_archive(const Service& service, const fs::path& dir,
                                                          std::chrono::nanoseconds timeout) {
  const fs::path archive = dir / archive_file_name(service.source);
  if (exists_quietly(archive)) {
    log::debug(kControllerTarget, "Archive already cached at: " + display_path(archive));
    co_return archive;
  }
  ZORVANE_CO_TRY_ASSIGN(const Downloader downloader, Downloader::with_timeout(timeout));
  Result<void> fetched = co_await downloader.download_to_file(service.source, archive);
  if (!fetched) {
    if (fetched.error().kind() == ErrorKind::FileSystem) {
      co_return ZorvaneError::file_system(archive, "Failed to write archive: " + fetched.error().message());
    }
    co_return std::move(fetched).error();
  }
  log::info(kControllerTarget, fmt::format("Downloaded archive for service '{}' to: {}", service.name, display_path(archive)));
  co_return archive;
}

// Unpacks A into a temporary directory beside E, held while it is filled,
// and renames it into place.
boost::asio::awaitable<Result<void>> extract_archive(const fs::path& archive, const fs::path& extracted) {
  const fs::path staging =
      extracted.parent_path() / (std::string(kStagingPrefix) + new_uuid_v4() + std::string(kStagingSuffix));
  auto make_staging = [staging]() -> Result<std::shared_ptr<platform::UniqueFd>> {
    auto held = std::make_shared<platform::UniqueFd>();
    if (const int err = create_held_directory(staging, *held); err != 0) {
      return ZorvaneError::file_system(staging, "Failed to create unpacking directory: " +
                                                    std::error_code(err, std::generic_category()).message());
    }
    return held;
  };
  ZORVANE_CO_TRY_ASSIGN(const std::shared_ptr<platform::UniqueFd> held, co_await runtime::run_blocking(make_staging));
  Result<void> unpacked = co_await archive::ArchiveExtractor::extract(archive, staging);
  // `held` keeps the staging directory locked until it is settled.
  auto settle = [staging, extracted, held, succeeded = unpacked.ok()]() -> Result<void> {
    if (!succeeded) {
      remove_tree_quietly(staging);
      return ok();
    }
    if (::rename(staging.c_str(), extracted.c_str()) == 0) return ok();
    const int err = errno;
    remove_tree_quietly(staging);
    // Another process that shares the cache may have put a complete tree
    // there first; that one serves as well.
    if (exists_quietly(extracted)) return ok();
    return ZorvaneError::file_system(extracted, "Failed to move unpacked archive into place: " +
                                                    std::error_code(err, std::generic_category()).message());
  };
  Result<void> settled = co_await runtime::run_blocking(settle);
  if (!unpacked) co_return seen_at_destination(std::move(unpacked).error(), staging, extracted);
  ZORVANE_CO_TRY(settled);
  log::debug(kControllerTarget, "Extracted archive to: " + display_path(extracted));
  co_return ok();
}

}  // namespace

std::size_t sweep_unfinished(const fs::path& cache_dir) {
  std::size_t removed = 0;
  for (const fs::path& service : subdirectories(cache_dir / "services")) {
    for (const fs::path& source : subdirectories(service)) {
      std::vector<fs::path> leftovers;
      std::error_code ec;
      for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_temporary_name(it->path().filename().native())) leftovers.push_back(it->path());
      }
      for (const fs::path& leftover : leftovers) {
        if (remove_unless_held(leftover)) ++removed;
      }
    }
  }
  if (removed > 0) {
    log::info(kControllerTarget, fmt::format("Removed {} unfinished download(s) or unpacking(s) from the source cache", removed));
  }
  return removed;
}

std::string archive_file_name(std::string_view source) {
  const auto slash = source.rfind('/');
  return std::string(slash == std::string_view::npos ? source : source.substr(slash + 1));
}

boost::asio::awaitable<Result<fs::path>> download_and_extract(fs::path cache_dir, Service service,
                                                              std::chrono::nanoseconds download_timeout) {
  if (!is_single_path_component(service.name)) {
    co_return ZorvaneError::service(service.name, "Service name is not a single path component");
  }
  const std::string hash = service.calculate_source_hash();
  const fs::path dir = cache_dir / "services" / service.name / hash;
  const fs::path extracted = dir / "extracted";
  if (exists_quietly(extracted)) {
    log::debug(kControllerTarget, fmt::format("Service '{}' already extracted at: {} (source hash: {})", service.name,
                                    display_path(extracted), hash));
    co_return extracted;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return ZorvaneError::file_system(dir, "Failed to create cache directory: " + ec.message());

  log::info(kControllerTarget,
            fmt::format("Downloading service '{}' from: {}", service.name, url_without_userinfo(service.source)));
  ZORVANE_CO_TRY_ASSIGN(const fs::path archive, co_await download_archive(service, dir, download_timeout));

  log::info(kControllerTarget, fmt::format("Extracting archive for service '{}'", service.name));
  ZORVANE_CO_TRY(co_await extract_archive(archive, extracted));
  co_return extracted;
}

}  // namespace zorvane::reconciler
