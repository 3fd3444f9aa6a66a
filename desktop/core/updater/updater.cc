/*
 * Finds, downloads, verifies and installs updates. Updater::create checks the settings and parses
 * key and version once, so check and download_and_install can rely on them. A download goes into a
 * fresh staging directory, is verified there as a whole and only then handed to the installer,
 * which unpacks it and moves the files beside the executable. File work and transfers to disk run
 * through run_blocking, not directly in the coroutines. The fetcher and installer are held by
 * reference and must outlive the Updater.
 */
#include "desktop/core/updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "zorvane/archive/archive_extractor.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/downloader.h"

namespace zorvane::desktop {

namespace {

// The last segment of the URL's path, without query or fragment.
Result<std::string> package_file_name(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
  // The name is joined to the staging directory, so it must be a plain file name. A slash cannot
  // occur any more at this point.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) {
    return ZorvaneError::binary(fmt::format("the package URL '{}' names no file", url));
  }
  // A name with an unsupported archive format fails here, before anything is downloaded.
  ZORVANE_TRY(archive::ArchiveExtractor::detect_format(name));
  return name;
}

// Loads the file into memory because the signature is checked over all bytes at once. An empty
// file gives an empty text, as only the state of the input stream is tested.
Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ZorvaneError::file_system(path, "cannot be opened");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return ZorvaneError::file_system(path, "cannot be read");
  return bytes.str();
}

Result<std::filesystem::path> make_staging(const std::filesystem::path& parent) {
  // mkdtemp replaces the X characters in place, so it needs this writable copy, which afterwards
  // holds the real path.
  std::string templ = (parent / ".zorvane-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return ZorvaneError::file_system(parent, "cannot create a staging directory");
  return std::filesystem::path(templ);
}

}  // namespace

// Works in two passes: every unpacked entry is checked before the first file is moved, so a
// package with a wrong entry replaces nothing. The package has to be flat, since a directory in it
// is refused.
Result<void> ExecutableDirInstaller::install(const std::filesystem::path& archive,
                                             const std::filesystem::path& staging) {
  const auto unpacked = staging / "unpacked";
  std::error_code ec;
  std::filesystem::create_directories(unpacked, ec);
  if (ec) return ZorvaneError::file_system(unpacked, ec.message());
  ZORVANE_TRY(archive::ArchiveExtractor::extract_blocking(archive, unpacked));

  std::vector<std::filesystem::path> files;
  bool has_executable = false;
  for (const auto& entry : std::filesystem::directory_iterator(unpacked, ec)) {
    const auto name = entry.path().filename();
    // The link test is needed because is_regular_file follows links and would accept a link to a
    // regular file.
    if (entry.is_symlink() || !entry.is_regular_file()) {
      return ZorvaneError::binary(fmt::format("the update package holds '{}', which is not a regular file", name.string()));
    }
    if (name == executable_.filename()) has_executable = true;
    files.push_back(entry.path());
  }
  // Set if the directory could not be opened, in which case the loop above ran zero times.
  if (ec) return ZorvaneError::file_system(unpacked, ec.message());
  if (!has_executable) {
    return ZorvaneError::binary(fmt::format("the update package holds no '{}'", executable_.filename().string()));
  }
  const auto dir = executable_.parent_path();
  for (const auto& file : files) {
    // A rename replaces an existing file of that name, but only within one file system, so staging
    // has to lie on the same one as the executable.
    std::filesystem::rename(file, dir / file.filename(), ec);
    if (ec) return ZorvaneError::file_system(dir / file.filename(), ec.message());
  }
  return ok();
}

boost::asio::awaitable<Result<std::string>> DownloaderFetcher::fetch_text(std::string url) {
  ZORVANE_CO_TRY_ASSIGN(Downloader downloader, Downloader::create());
  co_return co_await downloader.download_text(std::move(url));
}

boost::asio::awaitable<Result<void>> DownloaderFetcher::fetch_to_file(std::string url, std::filesystem::path target,
                                                                      ChunkFn on_chunk) {
  ZORVANE_CO_TRY_ASSIGN(Downloader downloader, Downloader::create());
  // Captures copies, so the job does not depend on the caller's arguments. The chunk callback is
  // called from within this job.
  auto job = [downloader, url, target, on_chunk]() -> Result<void> {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    if (!out) return ZorvaneError::file_system(target, "cannot be created");
    auto done = downloader.get_sized(url, [&](std::string_view chunk, std::optional<std::uint64_t> total,
                                              std::string& error) {
      // A short write, as on a full disk, is passed on as an error and the chunk is not reported
      // as progress.
      if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
        error = "cannot write the package";
        return false;
      }
      on_chunk(chunk.size(), total);
      return true;
    });
    // Closing writes out what is still buffered, so a full disk may show only here. It comes
    // before the result is examined so that the file is closed on failure too; the download's own
    // error takes precedence.
    const bool closed = std::fclose(out) == 0;
    if (!done) return std::move(done).error();
    if (!closed) return ZorvaneError::file_system(target, "cannot be written");
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings, UpdateFetcher& fetcher,
                                                 PackageInstaller& installer) {
  if (settings.public_key.empty()) return ZorvaneError::config("no update public key is configured");
  if (settings.host.empty()) return ZorvaneError::config("no update host is configured");
  // Decodes the outer layer only: the result is the text of the key file, whose key line is Base64
  // again.
  ZORVANE_TRY_ASSIGN(std::string key_file, minisign::decode_base64(settings.public_key));
  ZORVANE_TRY_ASSIGN(minisign::PublicKey key, minisign::parse_public_key(key_file));
  ZORVANE_TRY_ASSIGN(Version current, Version::parse(settings.current_version));
  return std::unique_ptr<Updater>(new Updater(std::move(settings), key, std::move(current), fetcher, installer));
}

Updater::Updater(UpdaterSettings settings, minisign::PublicKey key, Version current, UpdateFetcher& fetcher,
                 PackageInstaller& installer)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)), fetcher_(fetcher), installer_(installer) {}

boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> Updater::check() {
  const std::string url = endpoint_url(settings_.host, settings_.target, settings_.arch);
  ZORVANE_CO_TRY_ASSIGN(std::string text, co_await fetcher_.fetch_text(url));
  ZORVANE_CO_TRY_ASSIGN(ReleaseDocument doc, ReleaseDocument::parse(text));
  // Decided before the platform is looked up, so an old release without a package for this host is
  // not an error.
  if (Version::compare(doc.version, current_) <= 0) co_return std::optional<AvailableUpdate>();
  const std::string key = settings_.target + "-" + settings_.arch;
  const auto it = doc.platforms.find(key);
  if (it == doc.platforms.end()) {
    co_return ZorvaneError::binary(fmt::format("the release {} has no package for {}", doc.version.text, key));
  }
  co_return std::optional<AvailableUpdate>(AvailableUpdate{current_.text, doc.version, doc.notes, it->second});
}

boost::asio::awaitable<Result<void>> Updater::download_and_install(const AvailableUpdate& update, const ChunkFn& on_chunk,
                                                                   const std::function<void()>& on_finish) {
  // Repeats the rule of check because the update is an argument; an equal or older version is
  // refused before any staging directory exists.
  if (Version::compare(update.version, current_) <= 0) {
    co_return ZorvaneError::binary(
        fmt::format("version {} is not newer than the running {}", update.version.text, current_.text));
  }
  ZORVANE_CO_TRY_ASSIGN(std::filesystem::path staging, make_staging(installer_.staging_parent()));
  // The result is kept instead of returned at once, so the staging directory is removed after a
  // failure too. An error of that removal does not change the result.
  Result<void> done = co_await fetch_verify_install(update, staging, on_chunk, on_finish);
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  co_return done;
}

boost::asio::awaitable<Result<void>> Updater::fetch_verify_install(const AvailableUpdate& update,
                                                                   const std::filesystem::path& staging,
                                                                   const ChunkFn& on_chunk,
                                                                   const std::function<void()>& on_finish) {
  // The signature and the file name are examined first, so a malformed one fails without a
  // download.
  ZORVANE_CO_TRY_ASSIGN(std::string signature_file, minisign::decode_base64(update.package.signature));
  ZORVANE_CO_TRY_ASSIGN(minisign::Signature signature, minisign::parse_signature(signature_file));
  ZORVANE_CO_TRY_ASSIGN(std::string name, package_file_name(update.package.url));
  const std::filesystem::path archive = staging / name;
  ZORVANE_CO_TRY(co_await fetcher_.fetch_to_file(update.package.url, archive, on_chunk));
  // Tells only that the download has ended; the package is not yet verified at this point.
  if (on_finish) on_finish();
  // Uses this for the key and the installer, so the Updater must live until the job is done.
  auto job = [this, archive, staging, signature]() -> Result<void> {
    ZORVANE_TRY_ASSIGN(std::string bytes, read_whole(archive));
    // A mismatch returns here, before the archive is unpacked.
    ZORVANE_TRY(minisign::verify(key_, signature, bytes));
    return installer_.install(archive, staging);
  };
  co_return co_await runtime::run_blocking(job);
}

}  // namespace zorvane::desktop
