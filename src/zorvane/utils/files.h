// Reading whole files as UTF-8 text, with the operating system's own error
// texts for the messages that embed them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Removes `path` with everything below it without following any symbolic
// link: a link (the path itself or an entry below it) is removed as a link,
// never the place it names, and the walk goes from directory descriptor to
// directory descriptor, so a directory replaced by a link while the walk
// runs is not entered. A path that does not exist is no error. On failure
// `error` receives the operating system's text; what was removed stays
// removed. Blocking.
bool remove_tree_no_follow(const std::filesystem::path& path, std::string& error);

}  // namespace zorvane
