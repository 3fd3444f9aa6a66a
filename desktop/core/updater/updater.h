// The application updater: asks the update endpoint for the release
// document, tells whether it is newer than the running version, and
// downloads, verifies and installs its package for this host.
//
// It fails closed: without a configured public key there is no updater;
// a package whose signature does not verify against that key (wrong key id,
// bad signature, bad trusted-comment signature), or whose version is not
// strictly newer than the running one, is refused before anything is
// replaced. Downloads go to a staging directory beside the executable that
// is removed afterwards, whatever happened.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/updater/minisign.h"
#include "desktop/core/updater/release.h"
#include "zorvane/result.h"

namespace zorvane::desktop {

struct UpdaterSettings {
  std::string host;           // "https://updates.example" (a build setting)
  std::string public_key;     // Base64 of the minisign public-key file (a build setting)
  std::string current_version;
  std::string target = host_target();
  std::string arch = host_arch();

  // The build's host and key (cmake ZORVANE_UPDATE_HOST, ZORVANE_UPDATE_PUBKEY).
  static UpdaterSettings from_build(std::string current_version);
};

// Called for each received chunk with its length and the total length the
// server announced (none when it announced none). Called from the thread
// that runs the download.
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  virtual boost::asio::awaitable<Result<std::string>> fetch_text(std::string url) = 0;
  // Streams the body into `target`, calling `on_chunk` per chunk.
  virtual boost::asio::awaitable<Result<void>> fetch_to_file(std::string url, std::filesystem::path target,
                                                             ChunkFn on_chunk) = 0;
};

// HTTP(S) through the library's downloader (300 s per request).
class DownloaderFetcher final : public UpdateFetcher {
 public:
  boost::asio::awaitable<Result<std::string>> fetch_text(std::string url) override;
  boost::asio::awaitable<Result<void>> fetch_to_file(std::string url, std::filesystem::path target,
                                                     ChunkFn on_chunk) override;
};

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Where the staging directory is made (beside what will be replaced).
  virtual std::filesystem::path staging_parent() const = 0;
  // Installs the verified archive; `staging` is a private directory to unpack in.
  virtual Result<void> install(const std::filesystem::path& archive, const std::filesystem::path& staging) = 0;
};

// Linux: the package (.tar.gz, .tgz or .zip) holds regular files at its top
// level, the running executable's name among them; each is renamed over its
// namesake beside the executable. Anything else in the package (a directory,
// a link) refuses it before anything is moved.
class ExecutableDirInstaller final : public PackageInstaller {
 public:
  explicit ExecutableDirInstaller(std::filesystem::path executable) : executable_(std::move(executable)) {}
  std::filesystem::path staging_parent() const override { return executable_.parent_path(); }
  Result<void> install(const std::filesystem::path& archive, const std::filesystem::path& staging) override;

 private:
  std::filesystem::path executable_;
};

struct AvailableUpdate {
  std::string current_version;
  Version version;
  std::string notes;
  ReleasePackage package;
};

class Updater {
 public:
  // Fails with Config "no update public key is configured" or "no update host
  // is configured", or for a key that does not parse.
  static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings, UpdateFetcher& fetcher,
                                                 PackageInstaller& installer);

  // None when the released version is not newer than the running one.
  boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check();
  // Downloads (reporting each chunk), calls `on_finish` once the download is
  // complete, verifies and installs.
  boost::asio::awaitable<Result<void>> download_and_install(const AvailableUpdate& update, const ChunkFn& on_chunk,
                                                            const std::function<void()>& on_finish);

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key, Version current, UpdateFetcher& fetcher,
          PackageInstaller& installer);
  boost::asio::awaitable<Result<void>> fetch_verify_install(const AvailableUpdate& update, const std::filesystem::path& staging,
                                                            const ChunkFn& on_chunk, const std::function<void()>& on_finish);

  UpdaterSettings settings_;
  minisign::PublicKey key_;
  Version current_;
  UpdateFetcher& fetcher_;
  PackageInstaller& installer_;
};

}  // namespace zorvane::desktop
