// The exclusive lock an orchestrator holds on its data directory for its
// whole life, so that two orchestrators (an agent and the desktop shell, two
// agents) never run over one set of markers, logs and history.
//
// The lock is an flock(2) on the file "zorvane.lock" inside the data
// directory, opened close-on-exec: the kernel releases it when the
// descriptor is closed, by the destructor or by the end of the process
// however it ends (a SIGKILL included), so a crash never leaves it held, and
// no service the orchestrator spawns inherits it. The holder writes its pid
// into the file; a refused orchestrator reads it back for its error. The
// file itself stays when the lock is released (removing it would let a
// second orchestrator lock a file the next one no longer sees).
//
// Owned by Orchestrator::Shared, taken first in Orchestrator::with_config,
// before the history store opens "zorvane.db" and before the reconciler
// (which reads the markers) is built: a refused orchestrator has opened,
// read and written nothing in the directory but the lock file, and never
// waits behind the holder's database transactions. Blocking; call on the
// blocking pool.
//
// A data directory the lock makes is private (mode 0700, each missing parent
// too), and so is the lock file (0600).
//
// Error texts:
//   State "Data directory '{dir}' is in use by another orchestrator (pid {pid})"
//     ("pid unknown" when the holder has not written it yet)
//   FileSystem at the lock file "Failed to lock the data directory: {system text}"
#pragma once

#include <filesystem>
#include <memory>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::orchestrator {

class DataDirLock {
 public:
  static constexpr const char* kFileName = "zorvane.lock";

  // Creates the directory when it is missing, then takes the lock without
  // waiting; the refusal above when another open file holds it.
  static Result<std::unique_ptr<DataDirLock>> acquire(const std::filesystem::path& data_dir);

  // After the data reset: when the file now at the lock's path is not the
  // one this holds (the directory had gone and the reset made it again),
  // takes the lock on that one, making the directory when it is missing,
  // and lets the old one go. The errors of acquire.
  Result<void> renew();

  const std::filesystem::path& data_dir() const { return data_dir_; }

  DataDirLock(std::filesystem::path data_dir, platform::UniqueFd fd);

 private:
  std::filesystem::path data_dir_;
  platform::UniqueFd fd_;
};

}  // namespace zorvane::orchestrator
