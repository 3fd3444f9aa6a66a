// The instance store: one marker file "instance.json" per service below
// data_dir/"services"/name, written atomically, with an in-memory cache of the
// whole listing that stays fresh for less than 2 seconds, or, once the store
// watches its directories (watch()), for as long as the kernel tells of no
// change in them.
//
// The store is the only code that reads, writes or removes marker files. It is
// shared by reference count between the reconciler, the controller, discovery
// and the control API. The cache sits behind a reader-writer lock held only
// for work in memory, never during file work; a listing handed out is an
// immutable snapshot (the cached map is copied before a change whenever
// someone else still holds it).
//
// The *_blocking operations do the file work on the calling thread; their
// asynchronous forms (load, save, remove, list_markers) run them on the
// runtime's blocking pool. An asynchronous call whose awaiter is cancelled
// returns the runtime's cancelled error at once while its job still runs to
// its end on the pool (a save begun is finished), holding the store alive.
#pragma once

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

// Service name to marker; no defined order.
using MarkerMap = std::unordered_map<std::string, InstanceMarker>;
// A listing as handed out: shared, never changed afterwards.
using MarkerListing = std::shared_ptr<const MarkerMap>;

// The two clocks the store reads: the monotonic one for the age of the cached
// listing, the UTC one for the `updated_at` stamp of every save.
struct StoreClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<Timestamp()> utc;

  static StoreClocks system();
};

class InstanceStore : public std::enable_shared_from_this<InstanceStore> {
 public:
  // How long a cached listing counts as fresh (strictly less than this).
  static constexpr std::chrono::nanoseconds kCacheTtl = std::chrono::seconds(2);
  // The largest marker file, in bytes, that save writes and load reads: a
  // larger one is refused by save before anything is written, and read by
  // nobody, so every marker the store wrote can be read back. Markers are a
  // few KiB; the environment and arguments of a process can make them large
  // (the kernel takes up to 6 MiB of them, and a control character is written
  // as six bytes, so 36 MiB), as can a manifest of up to 10 MiB.
  static constexpr std::size_t kMaxMarkerBytes = 64 * 1024 * 1024;

  // Creates data_dir/"services" with its missing parents (FileSystem error
  // "Failed to create services directory: ..." on failure). The cache starts
  // absent.
  static Result<std::shared_ptr<InstanceStore>> create(std::filesystem::path data_dir,
                                                       StoreClocks clocks = StoreClocks::system());

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::chrono::nanoseconds cache_ttl() const { return kCacheTtl; }

  // data_dir/"services"/name/"instance.json"; touches no file.
  std::filesystem::path marker_path(std::string_view name) const;

  // Has the kernel tell the store of every change to its markers from now on
  // (platform::DirectoryWatch over the services directory and every service
  // directory, the notices taken on `executor` as they come), so that a
  // listing costs what changed. While no notice has come since the cached
  // listing was made, fresh_listing() and list_markers(true) answer it,
  // whatever its age, with no file work; a listing after notices reads only
  // the service directories they named (each as a scan would, below), or
  // every one after the kernel's queue overflowed. A full scan
  // (list_markers(false)) still reads every directory.
  //
  // So a change made by another hand (a marker written in place and closed,
  // replaced by a rename, removed; a service directory made, removed or
  // renamed) is seen by the first listing that begins once the runtime has
  // taken its notice, which it does as soon as the kernel queues it (a write
  // that keeps its file open is noticed when it is closed). A listing of
  // the cache that begins in between is as old as the change.
  //
  // Without a watch (not asked for, or refused: INFO "Markers are read at
  // every listing: {error}", the user's inotify watches being used up, say)
  // the cache stays fresh for kCacheTtl, as before. Called once, before the
  // store is shared; `executor` must outlive the store.
  void watch(boost::asio::any_io_executor executor);
  // Whether the watch is in place and working: a quiet cache is current.
  bool watching() const;
  // Whether notices came that no listing has looked at yet (false without
  // a watch). No file work.
  bool changes_noticed() const;

  // Every valid marker. With `use_cache` and a fresh listing (younger than
  // 2 seconds, or current by the watch), that listing; with `use_cache` and
  // a watch that noticed changes, the listing with the noticed service
  // directories read again; otherwise a scan of the services directory, which removes
  // unreadable, invalid and mismatched marker files and the temporary files
  // of saves that never finished (a crash mid-save; INFO "Removed leftover
  // temporary marker file {path}"), never one a save of this store is still
  // writing; where no marker is left beside them, the newest complete one
  // becomes the marker first (INFO "Recovered instance marker {path} from the
  // unfinished save {temporary}"), to be judged by discovery like any other;
  // skips directories whose name is not a valid single component; and
  // replaces the cached listing. Scans run one at a time; a caller with
  // `use_cache` that waited for another's scan takes the listing it made.
  // A scan costs what changed: a marker file whose device, inode, size and
  // modification time are those it had when it was last parsed, more than a
  // second before that read, is taken from memory, not read again (and logs
  // nothing); a service directory unchanged in the same way since a listing
  // that found no leftover temporary file is not listed again for them.
  // Fails when the services directory cannot be listed (FileSystem) or an
  // entry cannot be read (Io); the cache then stays as it was.
  Result<MarkerListing> list_markers_blocking(bool use_cache);

  // The cached listing while it is younger than kCacheTtl (with a watch:
  // while the watch has noticed no change since it was made), else none. No file work and no log
  // line: the views ask it on the runtime's threads first and go to the
  // blocking pool only when it is stale.
  MarkerListing fresh_listing() const;
  // How many times the cached listing changed (a scan replaced it, a save or
  // a removal changed it). A listing taken after reading the same count as
  // before another listing was taken holds the same markers as that one.
  std::uint64_t listing_changes() const { return listing_changes_.load(std::memory_order_acquire); }

  // The service's marker, or none. A cached listing holding the name answers
  // whatever its age; otherwise the file is read (a bad or mismatched file is
  // removed and gives none) and added to a cached listing when one is held.
  // A name that is not a single path component has no marker.
  std::optional<InstanceMarker> load_blocking(std::string_view name);

  // Writes a copy of the marker, stamped with the current time and validated,
  // to a hidden temporary file beside "instance.json" (a marker whose text
  // exceeds kMaxMarkerBytes fails with ResourceLimit and writes no file),
  // syncs it, renames it
  // over the marker and syncs the directory; then puts the copy into a cached
  // listing when one is held. The caller's marker is not changed. Until the
  // rename an existing marker file stays intact; a failed write removes its
  // temporary file.
  Result<void> save_blocking(const InstanceMarker& marker);

  // Lays a health check's outcome over the service's cached marker in memory
  // only: the cached marker takes `health` and a new `updated_at` stamp, and
  // its file keeps the record of the last save. `loaded` must be the cached
  // marker as a load just gave it (the same `updated_at`); otherwise, or
  // without a cached listing, nothing is kept and the answer is false. Loads
  // and scans answer the kept record while the file still holds the version
  // it was laid over (the same `updated_at`); a save or removal of the
  // service ends it. A restart of the agent reads the file: keep only what a
  // restart may lose, such as the times of a check whose status and failure
  // count are those stored. No file work.
  bool keep_health(const InstanceMarker& loaded, const HealthInfo& health);

  // Removes the name from a cached listing, then the marker file when there
  // is one, then the service directory when it is empty. Succeeds also when
  // there was no marker.
  Result<void> remove_blocking(std::string_view name);

  // The same four on the blocking pool. load fails only with the runtime's
  // cancelled error (its awaiter gave up); a marker the cached listing holds
  // it answers at once on the caller's thread, without the pool, and so does
  // list_markers(true) with a fresh listing.
  boost::asio::awaitable<Result<MarkerListing>> list_markers(bool use_cache);
  boost::asio::awaitable<Result<std::optional<InstanceMarker>>> load(std::string name);
  boost::asio::awaitable<Result<void>> save(InstanceMarker marker);
  boost::asio::awaitable<Result<void>> remove(std::string name);

  // Reads, parses and validates one marker file; removes nothing.
  Result<InstanceMarker> load_marker_from_file(const std::filesystem::path& path) const;

 private:
  // The temporary file of a save: ".instance.json.{uuid}.tmp".
  static constexpr std::string_view kTemporaryPrefix = ".instance.json.";
  static constexpr std::string_view kTemporarySuffix = ".tmp";

  // Registers a temporary file as being written for its lifetime.
  class InFlightTemporary {
   public:
    InFlightTemporary(InstanceStore& store, std::filesystem::path path);
    ~InFlightTemporary();
    InFlightTemporary(const InFlightTemporary&) = delete;
    InFlightTemporary& operator=(const InFlightTemporary&) = delete;

   private:
    InstanceStore& store_;
    std::filesystem::path path_;
  };

  // The cached listing's copy of the marker of `name`, whatever the
  // listing's age; none when no listing is held or it lacks the name.
  std::optional<InstanceMarker> cached_marker(std::string_view name) const;

  // Removes the temporary files in a service directory that no save is
  // writing, after making the newest complete one the marker when there is
  // none. True when it found none to remove.
  bool remove_stale_temporaries(const std::filesystem::path& dir);
  // The temporary files in `dir` that no save of this store is writing,
  // added to `stale`. False when the directory could not be listed whole.
  bool list_stale_temporaries(const std::filesystem::path& dir, std::vector<std::filesystem::path>& stale);
  // Where `dir` holds no marker, the newest of the `stale` temporary files
  // that holds a complete marker of its service becomes it (never replacing
  // a marker saved meanwhile).
  void recover_from_temporaries(const std::filesystem::path& dir,
                                const std::vector<std::filesystem::path>& stale) const;

  // The scans of list_markers_blocking, scan_mu_ held: every service
  // directory, replacing the cached listing; and the named ones, changing
  // the cached listing (which must be there) where they differ.
  Result<MarkerListing> scan_all();
  Result<MarkerListing> scan_changed(const std::set<std::string>& names);
  // What the scans found, put into the cache: a whole new listing (the kept
  // health records laid over it), or the named services' markers merged
  // into the cached one (none: the service has no marker any more).
  MarkerListing replace_listing(std::shared_ptr<MarkerMap> map);
  MarkerListing merge_changed(std::map<std::string, std::optional<InstanceMarker>>& found);

  // What the watch noticed since the last listing, taken: the service
  // names it named (none when everything must be read: no watch, an
  // overflow, the first listing, or `use_cache` false), and the count of
  // notices they stand for (0 without a watch).
  struct Noticed {
    std::optional<std::set<std::string>> names;
    std::uint64_t generation = 0;
  };
  Noticed take_noticed(bool use_cache);
  // After the listing that took `taken`: the cache now holds what it named
  // (`read`), or the listing failed and the next one reads everything.
  void listed(const Noticed& taken, bool read);
  // Takes the watch's notices from the kernel (its descriptor turned readable).
  void take_notices();
  struct Watch;
  // Has take_notices run each time `descriptor` turns readable, while the
  // store lives.
  static void await_notices(std::weak_ptr<InstanceStore> store, boost::asio::posix::stream_descriptor& descriptor);

  struct ScanMemo;
  // One service directory as a scan reads it: its leftover temporary files
  // dealt with, and its marker, from memory when its file is unchanged
  // since `known` (what the last scan remembered), else read; `now` gets
  // what the next scan is to remember. None when it holds no valid marker.
  std::optional<InstanceMarker> scan_dir(const std::string& name, const std::filesystem::path& dir, bool linked,
                                         ScanMemo* known, ScanMemo& now, std::int64_t scan_start_ns);
  // The leftover temporary files of a directory a scan lists (not reached
  // through a link): removed (remove_stale_temporaries) unless the directory
  // is unchanged since `known` found none; `now` remembers a directory found
  // clean.
  void prune_temporaries(const std::filesystem::path& dir, const ScanMemo* known, ScanMemo& now,
                         std::int64_t scan_start_ns);
  // The marker of the directory: the one `known` holds when its file is
  // unchanged since, else the file read (read_scanned_marker); `now`
  // remembers a marker read from a settled file. None when there is no
  // valid marker.
  std::optional<InstanceMarker> reuse_or_read_marker(const std::string& name, const std::filesystem::path& dir,
                                                     ScanMemo* known, ScanMemo& now, std::int64_t scan_start_ns);
  // The marker file read by a scan: one that does not load or names another
  // service is logged and removed, and gives none.
  std::optional<InstanceMarker> read_scanned_marker(const std::string& name, const std::filesystem::path& dir,
                                                    const std::filesystem::path& marker_file) const;

  struct CacheEntry {
    std::shared_ptr<MarkerMap> map;
    std::chrono::steady_clock::time_point filled_at;
  };

  // What identifies one state of a file or directory on disk.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // What scans remember of one service directory between them.
  struct ScanMemo {
    std::optional<FileStamp> clean_dir;  // listed with no leftover temporary file
    std::optional<FileStamp> marker_stamp;
    std::optional<InstanceMarker> marker;  // parsed, valid, its name matching
  };
  // The stamp of `path` (lstat), when it can be read and is old enough
  // (modified more than a second before `scan_start_ns`) that a change
  // within the file system's time granularity cannot hide behind it.
  static std::optional<FileStamp> settled_stamp(const std::filesystem::path& path, std::int64_t scan_start_ns);
  // The same from what lstat gave.
  static std::optional<FileStamp> settled_stamp(const struct stat& st, std::int64_t scan_start_ns);

  InstanceStore(std::filesystem::path data_dir, StoreClocks clocks)
      : data_dir_(std::move(data_dir)), clocks_(std::move(clocks)) {}

  std::filesystem::path services_dir() const { return data_dir_ / "services"; }
  // Changes the cached map, copying it first when a listing handed out still
  // shares it; nothing when the cache is absent. Ends what keep_health kept
  // for `name`.
  void update_cached(std::string_view name, const std::function<void(MarkerMap&)>& change);
  // The cached map, ready to change (copied when shared); mu_ held, cache present.
  MarkerMap& own_cached_locked();

  // A health record keep_health laid over the marker file of `file_updated_at`.
  struct KeptHealth {
    Timestamp file_updated_at;
    HealthInfo health;
    Timestamp updated_at;
  };
  // Lays the kept records over a fresh scan's map, dropping those whose file
  // changed or went; mu_ held. The second form for one marker read again.
  void lay_kept_over_locked(MarkerMap& map);
  void lay_kept_over_locked(const std::string& name, InstanceMarker& marker);

  std::filesystem::path data_dir_;
  StoreClocks clocks_;
  mutable std::shared_mutex mu_;  // guards cache_; never held during file work
  std::optional<CacheEntry> cache_;
  std::unordered_map<std::string, KeptHealth> kept_;  // by service name; guarded by mu_
  std::atomic<std::uint64_t> listing_changes_{0};  // written under mu_
  std::mutex temporaries_mu_;  // guards temporaries_; held only in memory
  std::set<std::filesystem::path> temporaries_;
  std::mutex scan_mu_;  // held by a scan across its file work; its order: orchestrator/lock_order.h
  std::mutex memo_mu_;  // guards memo_; held only in memory
  std::unordered_map<std::string, ScanMemo> memo_;  // by service name, as the last scan saw them
  std::shared_ptr<Watch> watch_;  // set once by watch()
};

}  // namespace zorvane::reconciler
