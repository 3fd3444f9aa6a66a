// The HTTP server's own request and response values. They carry no type of
// the protocol library, so handlers (the static file server, the control API)
// compile without it; only the connection code (http1.cc, http2.cc) sees the wire.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::http {

// ASCII case-insensitive comparison of two strings of the same size.
bool iequals_same_size(std::string_view a, std::string_view b);

// ASCII case-insensitive comparison, as header names compare. Inline, so
// that the common case (sizes differ) costs no call.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_same_size(a, b);
}

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  // The value of the first field of this name, or nullptr.
  const std::string* find(std::string_view name) const;
  // The value of the first field of this name, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of this name by one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) {
    // Room for a typical message at once, instead of growing field by field.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void remove(std::string_view name);
  // Removes every field; the room for them stays.
  void clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request-target as sent: path and query, not decoded
  unsigned version = 11;  // 10, 11 or 20
  Headers headers;
  std::string body;
  // The body was longer than the limit the handler chose for this request; it
  // was not read (the body is empty) and the connection closes after the answer.
  bool body_too_large = false;
  std::string remote_address;  // peer IP address as text
  // When the core began to wait for the body (HTTP/1.1, a body that was not
  // all there with the head; HTTP/2, a head that a body follows); unset
  // otherwise. A handler whose time limit covers the body counts from here.
  std::chrono::steady_clock::time_point body_wait_began{};

  // The path part of the target (before "?"); "/" when the target has none.
  std::string_view path() const;
  // The text after the first "?", or "" when there is none.
  std::string_view query() const;
  bool is_head() const { return std::string_view(method) == "HEAD"; }  // sizes first, then bytes
  // Empty again, for the next request on a connection: the header list keeps
  // its room, a body's memory is given back.
  void reset();
};

class OpenFile;

// A whole body of SharedBytes at least this long whose file is kept with them
// is sent from that file with sendfile(2) rather than written from memory.
inline constexpr size_t kSendFileMinBytes = 16 * 1024;

// Bytes that several answers share, for example a cached file. The compressed
// forms are computed once, on first use, and kept with the bytes.
class SharedBytes {
 public:
  explicit SharedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // `file` holds the same bytes, from its start.
  SharedBytes(std::string bytes, std::shared_ptr<const OpenFile> file)
      : bytes_(std::move(bytes)), file_(std::move(file)) {}
  const std::string& bytes() const { return bytes_; }
  // The open file that holds the same bytes; null when none is kept.
  const std::shared_ptr<const OpenFile>& file() const { return file_; }
  // The gzip or Brotli form (`encoding` "gzip" or "br"); computed on first call.
  const std::string& compressed(std::string_view encoding) const;
  // True once that form has been computed.
  bool has_compressed(std::string_view encoding) const;
  // Bytes held, compressed forms included.
  size_t footprint() const;

 private:
  std::string bytes_;
  std::shared_ptr<const OpenFile> file_;
  mutable std::once_flag gzip_once_, brotli_once_;
  mutable std::string gzip_, brotli_;
  mutable std::atomic<bool> gzip_ready_{false}, brotli_ready_{false};
};

// An open regular file that answers read its bytes from; closed with the last owner.
class OpenFile {
 public:
  static Result<std::shared_ptr<OpenFile>> open(const std::string& path);
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A producer of body bytes of unknown length (a compressed stream).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to `capacity` bytes; 0 means the end. Failure ends the connection.
  virtual Result<size_t> read(char* out, size_t capacity) = 0;
};

// What an answer carries after its head. Sizes are known except for streams.
class Body {
 public:
  struct FileRange {
    std::shared_ptr<const OpenFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // Bytes kept alive by `owner`. `whole` is set when they are all of a
  // SharedBytes' own bytes (so its kept compressed forms apply).
  struct SharedView {
    std::shared_ptr<const void> owner;
    std::string_view data;
    const SharedBytes* whole = nullptr;
  };

  Body() = default;
  static Body text(std::string bytes);
  static Body shared(std::shared_ptr<const SharedBytes> bytes);
  static Body shared(std::shared_ptr<const SharedBytes> bytes, size_t offset, size_t length);
  static Body view(std::shared_ptr<const void> owner, std::string_view data);
  static Body file(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length);
  static Body stream(std::unique_ptr<BodySource> source);

  bool empty() const { return size() == std::optional<uint64_t>(0); }
  // The size in bytes, or nothing for a stream.
  std::optional<uint64_t> size() const;

  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const SharedView* as_shared() const { return std::get_if<SharedView>(&v_); }
  const FileRange* as_file() const { return std::get_if<FileRange>(&v_); }
  BodySource* as_stream() const;
  // A stream over any body: what a writer that cannot send files directly uses.
  std::unique_ptr<BodySource> take_stream() &&;

 private:
  std::variant<std::monostate, std::string, SharedView, FileRange, std::unique_ptr<BodySource>> v_;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;

  static Response with_text(unsigned status, std::string content_type, std::string body);
  static Response empty(unsigned status);
};

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::time_t t);
// Any of the three HTTP date forms (IMF-fixdate, RFC 850, asctime); nothing when malformed.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace zorvane::http
