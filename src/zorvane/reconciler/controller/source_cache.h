// The source cache: every service runs from an unpacked copy of the archive
// its `source` names, kept under cache_dir/"services"/name/source_hash as the
// downloaded archive and its unpacked tree "extracted". Only what is missing
// is downloaded or unpacked, so a restart with an unchanged source needs no
// network access.
//
// The cache is trusted by existence, so existence means complete: the archive
// is streamed into a temporary file and renamed into place once it is whole
// and on the disk, and the tree is unpacked into a temporary directory beside
// "extracted" that is renamed into place only when unpacking has succeeded (a
// failed unpacking removes it again). A process ended at any moment leaves at
// most a hidden temporary beside them, never a half-written entry.
//
// Each temporary is held (held_temporary.h) by the process that works in it,
// and sweep_unfinished, at start, removes those no process holds any more.
//
// Callers keep two calls for one service apart (the controller's per-name lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "zorvane/manifest/service.h"
#include "zorvane/result.h"
#include "zorvane/utils/downloader.h"

namespace zorvane::reconciler {

using manifest::Service;

// The archive's file name: the text after the last "/" of the source, or the
// whole text without one; taken literally (a query stays, nothing is
// decoded), so a source ending in "/" gives an empty name.
std::string archive_file_name(std::string_view source);

// Removes the temporaries that a process ended in the middle of a download or
// an unpacking left beside the cache's entries (cache_dir/"services"/name/
// source_hash/: a download's ".{archive}.{uuid}.part", an unpacking's
// ".extracted.{uuid}.tmp"), leaving those a live process still holds and
// following no link. Logs INFO "Removed {n} unfinished download(s) or
// unpacking(s) from the source cache" when it removed any; returns n.
// Blocking.
std::size_t sweep_unfinished(const std::filesystem::path& cache_dir);

// The unpacked tree of the service's source, downloaded and unpacked first
// when the cache does not hold it. Errors: Service (name, "Service name is
// not a single path component") for a name that would leave the cache
// directory; FileSystem (the source-hash directory, "Failed to create cache
// directory: {cause}"); the downloader's Network errors; FileSystem (the
// archive, "Failed to write archive: {cause}"); the extractor's errors,
// unchanged; FileSystem (the staging directory, "Failed to create unpacking
// directory: {cause}"); FileSystem ("extracted", "Failed to move unpacked
// archive into place: {cause}").
boost::asio::awaitable<Result<std::filesystem::path>> download_and_extract(
    std::filesystem::path cache_dir, Service service,
    std::chrono::nanoseconds download_timeout = Downloader::kDefaultTimeout);

}  // namespace zorvane::reconciler
