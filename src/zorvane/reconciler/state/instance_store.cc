#include "zorvane/reconciler/state/instance_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/state/log_targets.h"
#include "zorvane/text.h"
#include "zorvane/utils/files.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/uuid.h"

namespace zorvane::reconciler {
using manifest::is_single_path_component;

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An existence test that fails counts as nothing there.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_symlink_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Removes a marker file (never a directory); on failure `error` receives the
// operating system's text.
bool unlink_file(const fs::path& p, std::string& error) {
  if (::unlink(p.c_str()) == 0) return true;
  error = errno_text(errno);
  return false;
}

// Removes a bad marker file found by a scan or a load, logging a failed
// removal at DEBUG as `failure_prefix` followed by the error. A marker reached
// through a service directory that is a symbolic link lies outside the
// services directory and is left alone.
void remove_bad_marker(const fs::path& service_dir, const fs::path& marker, std::string_view failure_prefix) {
  if (is_symlink_quietly(service_dir)) {
    log::debug(kStoreTarget, fmt::format("Leaving marker file {} in place: {} is a symbolic link", display_path(marker),
                                    display_path(service_dir)));
    return;
  }
  std::string error;
  if (!unlink_file(marker, error)) log::debug(kStoreTarget, std::string(failure_prefix) + error);
}

// True when the directory's listing opens and its first read yields no entry
// (or fails).
bool listing_is_empty(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

// A file modified this close before a scan began may change again within
// the file system's time granularity without its time stamp changing.
constexpr std::int64_t kSettledNs = 1'000'000'000;

// The file systems' clock, whatever clock the store stamps markers with.
std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

StoreClocks StoreClocks::system() {
  return StoreClocks{[] { return std::chrono::steady_clock::now(); }, [] { return utc_now(); }};
}

Result<std::shared_ptr<InstanceStore>> InstanceStore::create(fs::path data_dir, StoreClocks clocks) {
  const fs::path services = data_dir / "services";
  std::error_code ec;
  if (!create_private_directories(services, ec)) return ZorvaneError::file_system(services, "Failed to create services directory: " + ec.message());
  log::debug(kStoreTarget, "Initialized InstanceStore at: " + display_path(data_dir));
  return std::shared_ptr<InstanceStore>(new InstanceStore(std::move(data_dir), std::move(clocks)));
}

fs::path InstanceStore::marker_path(std::string_view name) const {
  return services_dir() / fs::path(std::string(name)) / "instance.json";
}

MarkerMap& InstanceStore::own_cached_locked() {
  // Under the exclusive lock nobody can take a new handle, so a count of one
  // means no listing handed out shares the map.
  if (cache_->map.use_count() != 1) cache_->map = std::make_shared<MarkerMap>(*cache_->map);
  listing_changes_.fetch_add(1, std::memory_order_release);
  return *cache_->map;
}

void InstanceStore::update_cached(std::string_view name, const std::function<void(MarkerMap&)>& change) {
  std::unique_lock lock(mu_);
  if (!cache_) return;
  kept_.erase(std::string(name));
  change(own_cached_locked());
}

bool InstanceStore::keep_health(const InstanceMarker& loaded, const HealthInfo& health) {
  std::unique_lock lock(mu_);
  if (!cache_) return false;
  const auto found = cache_->map->find(loaded.service_name);
  if (found == cache_->map->end() || found->second.updated_at != loaded.updated_at) return false;
  // Laid over a kept record, the file is still the one under that.
  const auto earlier = kept_.find(loaded.service_name);
  const Timestamp file_updated_at =
      earlier != kept_.end() && earlier->second.updated_at == loaded.updated_at ? earlier->second.file_updated_at
                                                                                : loaded.updated_at;
  InstanceMarker& cached = own_cached_locked().at(loaded.service_name);
  cached.health = health;
  cached.touch(clocks_.utc());
  kept_.insert_or_assign(loaded.service_name, KeptHealth{file_updated_at, health, cached.updated_at});
  return true;
}

void InstanceStore::lay_kept_over_locked(const std::string& name, InstanceMarker& marker) {
  const auto it = kept_.find(name);
  if (it == kept_.end()) return;
  if (marker.updated_at != it->second.file_updated_at) {
    kept_.erase(it);
    return;
  }
  marker.health = it->second.health;
  marker.updated_at = it->second.updated_at;
}

void InstanceStore::lay_kept_over_locked(MarkerMap& map) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    const auto found = map.find(it->first);
    if (found == map.end() || found->second.updated_at != it->second.file_updated_at) {
      it = kept_.erase(it);
      continue;
    }
    found->second.health = it->second.health;
    found->second.updated_at = it->second.updated_at;
    ++it;
  }
}

Result<InstanceMarker> InstanceStore::load_marker_from_file(const fs::path& path) const {
  std::string text;
  std::string error;
  // The store writes markers as regular files by rename: a symbolic link, a
  // FIFO or a device in their place is refused without following it, and an
  // oversized file unread.
  const ReadTextOptions options{.follow_symlinks = false, .regular_only = true, .max_bytes = kMaxMarkerBytes};
  if (!read_utf8_file(path, text, error, options)) {
    return ZorvaneError::file_system(path, "Failed to read marker file: " + error);
  }
  auto parsed = parse_instance_marker(text);
  if (!parsed) {
    return ZorvaneError::serialization(
        fmt::format("Failed to parse marker file {}: {}", display_path(path), parsed.error().to_string()));
  }
  InstanceMarker marker = std::move(parsed).value();
  if (auto why = marker.validate()) {
    return ZorvaneError::manifest(fmt::format("Invalid marker in {}: {}", display_path(path), *why));
  }
  return marker;
}

MarkerListing InstanceStore::fresh_listing() const {
  // With a watch, current while nothing changed on disk since the listing
  // was made, however old; a change noticed makes it stale at once.
  const bool watched = watching();
  const bool current = watched && !changes_noticed();
  std::shared_lock lock(mu_);
  if (!cache_) return nullptr;
  if (watched ? current : clocks_.monotonic() - cache_->filled_at < kCacheTtl) return cache_->map;
  return nullptr;
}

Result<MarkerListing> InstanceStore::list_markers_blocking(bool use_cache) {
  const auto cached = [this] {
    MarkerListing listing = fresh_listing();
    if (listing) log::debug(kStoreTarget, fmt::format("Returning cached instance markers ({} services)", listing->size()));
    return listing;
  };
  if (use_cache) {
    if (MarkerListing listing = cached()) return listing;
  }
  // One scan at a time: callers that found the listing stale together wait
  // for the first one's scan and take its listing, instead of each reading
  // every service directory again.
  std::lock_guard scanning(scan_mu_);
  if (use_cache) {
    if (MarkerListing listing = cached()) return listing;
  }
  // What the watch noticed since the last listing: those directories alone,
  // unless it cannot tell (no watch, an overflow, a full scan asked for).
  const Noticed noticed = take_noticed(use_cache);
  bool have_cache = false;
  {
    std::shared_lock lock(mu_);
    have_cache = cache_.has_value();
  }
  Result<MarkerListing> listing = noticed.names && have_cache ? scan_changed(*noticed.names) : scan_all();
  listed(noticed, listing.ok());
  return listing;
}

Result<MarkerListing> InstanceStore::scan_all() {
  const fs::path services = services_dir();
  std::error_code ec;
  fs::directory_iterator it(services, ec);
  if (ec) return ZorvaneError::file_system(services, "Failed to read services directory: " + ec.message());

  const std::int64_t scan_start_ns = realtime_ns();
  // Taken: scans run one at a time, and a failed one leaves the next to read afresh.
  std::unordered_map<std::string, ScanMemo> memo;
  {
    std::lock_guard lock(memo_mu_);
    memo.swap(memo_);
  }
  std::unordered_map<std::string, ScanMemo> seen;

  auto map = std::make_shared<MarkerMap>();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ZorvaneError::io(ec);
    const fs::directory_entry& entry = *it;
    const fs::path& dir = entry.path();
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || type_ec) continue;  // follows symbolic links

    const std::string name = dir.filename().native();
    if (!is_valid_utf8(name) || !is_single_path_component(name)) {
      log::warn(kStoreTarget, "Skipping directory with invalid name: " + display_path(dir));
      continue;
    }
    const auto remembered = memo.find(name);
    // The entry's type comes with the listing: no system call for it.
    std::error_code link_ec;
    std::optional<InstanceMarker> marker =
        scan_dir(name, dir, entry.is_symlink(link_ec), remembered == memo.end() ? nullptr : &remembered->second,
                 seen[name], scan_start_ns);
    if (marker) map->insert_or_assign(name, std::move(*marker));
  }
  if (ec) return ZorvaneError::io(ec);
  {
    std::lock_guard lock(memo_mu_);
    memo_ = std::move(seen);
  }
  return replace_listing(std::move(map));
}

MarkerListing InstanceStore::replace_listing(std::shared_ptr<MarkerMap> map) {
  const std::size_t count = map->size();
  MarkerListing listing = map;
  {
    std::unique_lock lock(mu_);
    lay_kept_over_locked(*map);
    cache_ = CacheEntry{std::move(map), clocks_.monotonic()};
    listing_changes_.fetch_add(1, std::memory_order_release);
  }
  log::debug(kStoreTarget, fmt::format("Loaded {} instance markers from disk", count));
  return listing;
}

Result<MarkerListing> InstanceStore::scan_changed(const std::set<std::string>& names) {
  const fs::path services = services_dir();
  const std::int64_t scan_start_ns = realtime_ns();
  std::map<std::string, std::optional<InstanceMarker>> found;
  std::unordered_map<std::string, ScanMemo> seen;
  for (const std::string& name : names) {
    if (!is_valid_utf8(name) || !is_single_path_component(name)) continue;  // never listed either
    const fs::path dir = services / name;
    std::optional<InstanceMarker>& marker = found[name];
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;  // gone
    const bool linked = S_ISLNK(st.st_mode);
    if (linked && ::stat(dir.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    std::optional<ScanMemo> known;
    {
      std::lock_guard lock(memo_mu_);
      if (auto it = memo_.find(name); it != memo_.end()) known = std::move(it->second);
    }
    marker = scan_dir(name, dir, linked, known ? &*known : nullptr, seen[name], scan_start_ns);
  }
  {
    std::lock_guard lock(memo_mu_);
    for (const std::string& name : names) memo_.erase(name);
    for (auto& [name, memo] : seen) memo_.insert_or_assign(name, std::move(memo));
  }
  return merge_changed(found);
}

MarkerListing InstanceStore::merge_changed(std::map<std::string, std::optional<InstanceMarker>>& found) {
  std::unique_lock lock(mu_);
  // Applied to the cached map as it stands now, so that the saves and
  // removals of other services meanwhile stay in it.
  for (auto& [name, marker] : found) {
    const MarkerMap& current = *cache_->map;
    const auto cached = current.find(name);
    if (!marker) {
      kept_.erase(name);
      if (cached != current.end()) own_cached_locked().erase(name);
      continue;
    }
    lay_kept_over_locked(name, *marker);
    // A file read again as the cache holds it (this store's own save, say)
    // changes nothing.
    if (cached != current.end() && cached->second == *marker) continue;
    own_cached_locked().insert_or_assign(name, std::move(*marker));
  }
  cache_->filled_at = clocks_.monotonic();
  log::debug(kStoreTarget, fmt::format("Read {} changed service directories", found.size()));
  return MarkerListing(cache_->map);
}

std::optional<InstanceMarker> InstanceStore::scan_dir(const std::string& name, const fs::path& dir, bool linked,
                                                      ScanMemo* known, ScanMemo& now, std::int64_t scan_start_ns) {
  if (!linked) prune_temporaries(dir, known, now, scan_start_ns);
  return reuse_or_read_marker(name, dir, known, now, scan_start_ns);
}

void InstanceStore::prune_temporaries(const fs::path& dir, const ScanMemo* known, ScanMemo& now,
                                      std::int64_t scan_start_ns) {
  // Taken before the listing: a change during it makes the next scan list again.
  const std::optional<FileStamp> dir_stamp = settled_stamp(dir, scan_start_ns);
  if (dir_stamp && known != nullptr && known->clean_dir == dir_stamp) {
    now.clean_dir = dir_stamp;
  } else if (remove_stale_temporaries(dir)) {
    now.clean_dir = dir_stamp;
  }
}

std::optional<InstanceMarker> InstanceStore::reuse_or_read_marker(const std::string& name, const fs::path& dir,
                                                                  ScanMemo* known, ScanMemo& now,
                                                                  std::int64_t scan_start_ns) {
  const fs::path marker_file = dir / "instance.json";
  // One lstat tells whether the marker is there and gives its stamp; a
  // symbolic link in its place counts as there when its target is.
  struct stat marker_st {};
  if (::lstat(marker_file.c_str(), &marker_st) != 0) return std::nullopt;
  if (S_ISLNK(marker_st.st_mode) && !exists_quietly(marker_file)) return std::nullopt;

  const std::optional<FileStamp> marker_stamp = settled_stamp(marker_st, scan_start_ns);
  if (marker_stamp && known != nullptr && known->marker && known->marker_stamp == marker_stamp) {
    now.marker_stamp = marker_stamp;
    now.marker = std::move(known->marker);
    return now.marker;
  }
  std::optional<InstanceMarker> marker = read_scanned_marker(name, dir, marker_file);
  if (marker && marker_stamp) {
    now.marker_stamp = marker_stamp;
    now.marker = marker;
  }
  return marker;
}

std::optional<InstanceMarker> InstanceStore::read_scanned_marker(const std::string& name, const fs::path& dir,
                                                                 const fs::path& marker_file) const {
  auto loaded = load_marker_from_file(marker_file);
  if (!loaded) {
    log::error(kStoreTarget, fmt::format("Failed to load instance marker from {}: {}. Skipping.", display_path(marker_file),
                                    loaded.error().to_string()));
    remove_bad_marker(dir, marker_file, "Failed to remove corrupt marker file " + display_path(marker_file) + ": ");
    return std::nullopt;
  }
  InstanceMarker& marker = loaded.value();
  if (marker.service_name != name) {
    log::warn(kStoreTarget, fmt::format("Service name mismatch in {}: expected '{}', found '{}'. Removing mismatched marker.",
                                   display_path(marker_file), name, marker.service_name));
    remove_bad_marker(dir, marker_file, "Failed to remove mismatched marker file " + display_path(marker_file) + ": ");
    return std::nullopt;
  }
  log::info(kStoreTarget, "Loaded instance marker for service: " + name);
  return std::move(marker);
}

std::optional<InstanceMarker> InstanceStore::cached_marker(std::string_view name) const {
  std::optional<InstanceMarker> cached;
  {
    std::shared_lock lock(mu_);
    if (cache_) {
      if (auto found = cache_->map->find(std::string(name)); found != cache_->map->end()) cached = found->second;
    }
  }
  if (cached) log::debug(kStoreTarget, fmt::format("Returning cached instance marker for: {}", name));
  return cached;
}

std::optional<InstanceMarker> InstanceStore::load_blocking(std::string_view name) {
  if (!is_single_path_component(name)) {
    log::debug(kStoreTarget, fmt::format("No instance marker found for: {}", name));
    return std::nullopt;
  }
  if (std::optional<InstanceMarker> cached = cached_marker(name)) return cached;

  const fs::path marker_file = marker_path(name);
  if (!exists_quietly(marker_file)) {
    log::debug(kStoreTarget, fmt::format("No instance marker found for: {}", name));
    return std::nullopt;
  }
  const fs::path dir = marker_file.parent_path();
  auto loaded = load_marker_from_file(marker_file);
  if (!loaded) {
    log::error(kStoreTarget, fmt::format("Failed to load marker for {}: {}. Removing corrupt marker.", name,
                                    loaded.error().to_string()));
    remove_bad_marker(dir, marker_file, "Failed to remove corrupt marker: ");
    return std::nullopt;
  }
  InstanceMarker marker = std::move(loaded).value();
  if (marker.service_name != name) {
    log::warn(kStoreTarget, fmt::format("Service name mismatch in marker: expected '{}', found '{}'. Removing marker.", name,
                                   marker.service_name));
    remove_bad_marker(dir, marker_file, "Failed to remove mismatched marker: ");
    return std::nullopt;
  }
  update_cached(name, [&](MarkerMap& map) { map.insert_or_assign(std::string(name), marker); });
  log::info(kStoreTarget, fmt::format("Loaded instance marker for service: {}", name));
  return marker;
}

Result<void> InstanceStore::save_blocking(const InstanceMarker& original) {
  InstanceMarker marker = original;
  marker.touch(clocks_.utc());
  if (auto why = marker.validate()) return ZorvaneError::manifest("Invalid instance marker: " + *why);
  if (!is_single_path_component(marker.service_name)) {
    return ZorvaneError::manifest(fmt::format(
        "Invalid instance marker: service name '{}' is not a single path component", marker.service_name));
  }

  const fs::path dir = services_dir() / marker.service_name;
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  if (ec) return ZorvaneError::file_system(dir, "Failed to create service directory: " + ec.message());

  const fs::path marker_file = dir / "instance.json";
  const fs::path temp = dir / (std::string(kTemporaryPrefix) + new_uuid_v4() + std::string(kTemporarySuffix));

  auto json = to_json(marker);
  if (!json) return ZorvaneError::serialization("Failed to serialize instance marker: " + json.error().message());
  const std::string text = to_pretty_json(json.value(), 2);
  // Load refuses larger files: writing one would lose the marker at the next
  // listing.
  if (text.size() > kMaxMarkerBytes) {
    return ZorvaneError::resource_limit(
        fmt::format("Instance marker for service '{}' takes {} bytes, more than the {} bytes a marker file may hold",
                    marker.service_name, text.size(), kMaxMarkerBytes));
  }

  // Scans leave this file alone while it is being written; a failed write
  // removes it, and one a crash left is removed by the next scan.
  const InFlightTemporary in_flight(*this, temp);
  // The owner's alone: a marker holds the service's environment.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return ZorvaneError::file_system(temp, "Failed to create temp file: " + errno_text(errno));
  std::string error;
  if (!write_all(fd, text, error)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ZorvaneError::file_system(temp, "Failed to write to temp file: " + error);
  }
  if (::fsync(fd) != 0) {
    error = errno_text(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return ZorvaneError::file_system(temp, "Failed to sync temp file: " + error);
  }
  ::close(fd);
  if (::rename(temp.c_str(), marker_file.c_str()) != 0) {
    error = errno_text(errno);
    ::unlink(temp.c_str());
    return ZorvaneError::file_system(temp, fmt::format("Failed to rename to {}: {}", display_path(marker_file), error));
  }
  // The rename (and a newly created service directory) survive a power cut
  // only once the directories holding them are synced. The new marker is in
  // place already, so a failure here is reported but does not fail the save.
  if (!sync_directory(dir, error) || (created && !sync_directory(services_dir(), error))) {
    log::warn(kStoreTarget, fmt::format("Failed to sync directory of {}: {}", display_path(marker_file), error));
  }

  update_cached(marker.service_name, [&](MarkerMap& map) { map.insert_or_assign(marker.service_name, marker); });
  log::debug(kStoreTarget, "Saved instance marker for service: " + marker.service_name);
  return ok();
}

InstanceStore::InFlightTemporary::InFlightTemporary(InstanceStore& store, fs::path path)
    : store_(store), path_(std::move(path)) {
  std::lock_guard lock(store_.temporaries_mu_);
  store_.temporaries_.insert(path_);
}

InstanceStore::InFlightTemporary::~InFlightTemporary() {
  std::lock_guard lock(store_.temporaries_mu_);
  store_.temporaries_.erase(path_);
}

std::optional<InstanceStore::FileStamp> InstanceStore::settled_stamp(const fs::path& path, std::int64_t scan_start_ns) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return settled_stamp(st, scan_start_ns);
}

std::optional<InstanceStore::FileStamp> InstanceStore::settled_stamp(const struct stat& st, std::int64_t scan_start_ns) {
  const std::int64_t modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (modified_ns > scan_start_ns - kSettledNs) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), modified_ns};
}

bool InstanceStore::remove_stale_temporaries(const fs::path& dir) {
  std::vector<fs::path> stale;
  if (!list_stale_temporaries(dir, stale)) return false;
  if (stale.empty()) return true;
  recover_from_temporaries(dir, stale);
  for (const fs::path& path : stale) {
    std::string error;
    if (unlink_file(path, error)) {
      log::info(kStoreTarget, "Removed leftover temporary marker file " + display_path(path));
    } else if (exists_quietly(path)) {
      log::warn(kStoreTarget, fmt::format("Failed to remove leftover temporary marker file {}: {}", display_path(path),
                                     error));
    }
  }
  return false;
}

bool InstanceStore::list_stale_temporaries(const fs::path& dir, std::vector<fs::path>& stale) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) continue;
    std::lock_guard lock(temporaries_mu_);
    if (!temporaries_.contains(it->path())) stale.push_back(it->path());  // else a save of this store writes it
  }
  return !ec;
}

void InstanceStore::recover_from_temporaries(const fs::path& dir, const std::vector<fs::path>& stale) const {
  // A complete temporary file without a marker beside it is a save a crash
  // cut before its rename: it becomes the marker, which discovery then
  // judges like any other (adopted when its process is still the one it
  // started, cleaned up otherwise). The newest complete one wins; a marker
  // saved meanwhile is never replaced.
  const fs::path marker_file = dir / "instance.json";
  if (exists_quietly(marker_file)) return;
  std::optional<std::pair<Timestamp, fs::path>> newest;
  for (const fs::path& path : stale) {
    const Result<InstanceMarker> marker = load_marker_from_file(path);
    if (!marker || marker->service_name != dir.filename().native()) continue;
    if (!newest || marker->updated_at > newest->first) newest.emplace(marker->updated_at, path);
  }
  if (newest && ::renameat2(AT_FDCWD, newest->second.c_str(), AT_FDCWD, marker_file.c_str(), RENAME_NOREPLACE) == 0) {
    log::info(kStoreTarget, fmt::format("Recovered instance marker {} from the unfinished save {}",
                                   display_path(marker_file), display_path(newest->second)));
  }
}

Result<void> InstanceStore::remove_blocking(std::string_view name) {
  update_cached(name, [&](MarkerMap& map) { map.erase(std::string(name)); });
  if (is_single_path_component(name)) {
    const fs::path marker_file = marker_path(name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker_file, ec))) {
      std::string error;
      if (!unlink_file(marker_file, error)) {
        return ZorvaneError::file_system(marker_file, "Failed to delete marker file: " + error);
      }
    }
    // Only an empty service directory goes; one holding logs or a leftover
    // temporary file stays. Failures are ignored.
    const fs::path dir = marker_file.parent_path();
    if (!is_symlink_quietly(dir) && exists_quietly(dir) && listing_is_empty(dir)) ::rmdir(dir.c_str());
  }
  log::info(kStoreTarget, fmt::format("Deleted instance marker for service: {}", name));
  return ok();
}

}  // namespace zorvane::reconciler
