// Files and directories: whole files read as UTF-8 text, writes and syncs,
// private directories made, trees removed and directories emptied without
// following links; with the operating system's own error texts for the
// messages that embed them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvane {

struct ReadTextOptions {
  // False: a symbolic link in the last component is refused (ELOOP).
  bool follow_symlinks = true;
  // True: anything but a regular file (a FIFO, a device, a directory) is
  // refused without blocking on it.
  bool regular_only = false;
  // A file larger than this is refused before it is read.
  std::optional<std::size_t> max_bytes;
};

// The whole file into `out`. On failure `error` receives the operating
// system's text ("No such file or directory"), "stream did not contain valid
// UTF-8", "not a regular file", "file is larger than N bytes" or "path
// contains a NUL byte" (refused before anything is opened). Blocking.
bool read_utf8_file(const std::filesystem::path& path, std::string& out, std::string& error,
                    const ReadTextOptions& options = {});

// Writes every byte to `fd`, retrying on EINTR. On failure `error` receives
// the operating system's text. Blocking.
bool write_all(int fd, std::string_view bytes, std::string& error);

// Forces a directory's entries (a rename into it, a new subdirectory) to
// stable storage. On failure `error` receives the operating system's text.
bool sync_directory(const std::filesystem::path& dir, std::string& error);

// The mode of a directory that holds one user's data (the history with its
// secrets, the instance markers with the services' environments, the logs):
// its owner's alone.
inline constexpr unsigned kPrivateDirectoryMode = 0700;
// The mode of every file such a directory holds that the agent writes itself.
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes `dir` and each missing directory above it with kPrivateDirectoryMode
// (before the file-creation mask), the per-user rule for a store made on the
// user's behalf; a directory that exists already, a link to one included, is
// left as it is. True when `dir` is a directory afterwards; otherwise `ec`
// holds the system's error (EEXIST for a file, or a dangling link, in its
// place). Blocking.
bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// Removes `path` with everything below it without following any symbolic
// link: a link (the path itself or an entry below it) is removed as a link,
// never the place it names, and the walk goes from directory descriptor to
// directory descriptor, so a directory replaced by a link while the walk
// runs is not entered. A path that does not exist is no error. On failure
// `error` receives the operating system's text; what was removed stays
// removed. Blocking.
bool remove_tree_no_follow(const std::filesystem::path& path, std::string& error);

// Empties the directory `dir` names and keeps the directory. The path is
// resolved once, when the directory is opened (so a link to a directory is
// followed there, and stays, and its target is what is emptied); below it
// every entry but the one named `keep` goes as remove_tree_no_follow removes
// a tree, following nothing. A missing directory is no error. On failure
// `error` receives the operating system's text ("Not a directory" for a file
// in its place); what was removed stays removed. Blocking.
bool empty_directory_no_follow(const std::filesystem::path& dir, std::string_view keep, std::string& error);

}  // namespace zorvane
