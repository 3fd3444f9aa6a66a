/*
 * Implements the values a request arrives in and an answer leaves in, with the percent and date
 * conversions beside them. A Body holds one of five alternatives, chosen by its factory functions;
 * size() and take_stream() switch on the variant's index, so both depend on the order in which the
 * alternatives are declared. take_stream() wraps memory and file bodies in a source, so a writer
 * can pull any kind through read() until it returns 0. Shared bytes and open files are held by
 * shared_ptr, which keeps them alive while an answer still needs them.
 */
#include "zorvane/http/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zorvane::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A stream over bytes held in memory (owned or shared).
class MemorySource final : public BodySource {
 public:
  // data_ is declared after owned_, so it views the string in its final place. The object must not
  // be copied or moved afterwards, since data_ would still point into the old one.
  MemorySource(std::string owned) : owned_(std::move(owned)), data_(owned_) {}
  MemorySource(std::shared_ptr<const void> owner, std::string_view data) : owner_(std::move(owner)), data_(data) {}

  Result<size_t> read(char* out, size_t capacity) override {
    const size_t n = std::min(capacity, data_.size());
    std::memcpy(out, data_.data(), n);
    // Only the view shrinks; the bytes stay until the source is destroyed. Once the view is empty,
    // n is 0, which signals the end.
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string owned_;
  std::shared_ptr<const void> owner_;
  std::string_view data_;
};

// Streams a range of an open file. pread takes an explicit offset, so sources that share one
// descriptor do not disturb each other's position.
class FileSource final : public BodySource {
 public:
  FileSource(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), left_(length) {}

  Result<size_t> read(char* out, size_t capacity) override {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, left_));
    // The end is answered before reading, so a 0 from pread below can only mean that the file
    // ended before the range did.
    if (want == 0) return size_t{0};
    for (;;) {
      const ssize_t n = ::pread(file_->fd(), out, want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ZorvaneError::io(std::error_code(errno, std::generic_category()));
      // The length was settled when the body was made, so stopping early has to be an error; a
      // plain 0 would pass a short body off as whole.
      if (n == 0) return ZorvaneError::io(std::make_error_code(std::errc::io_error));  // file shrank
      offset_ += static_cast<uint64_t>(n);
      left_ -= static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  std::shared_ptr<const OpenFile> file_;
  uint64_t offset_;
  uint64_t left_;
};

// Indexed by tm_wday, where Sunday is 0. The entries are literals and so end in a NUL, which "%s"
// relies on.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where January is 0; month() searches the same table to get that number back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The loop runs over a's length and indexes b with it, hence the need for equal sizes; iequals()
// checks that first.
bool iequals_same_size(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The pointer leads into the list and goes stale once fields are added or removed.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

// An absent field and one with an empty value look the same here; contains() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return iequals(f.name, name); });
}

// A member added to Request must be reset here too, or its value carries over to the next request.
void Request::reset() {
  method.clear();
  target.clear();
  version = 11;
  headers.clear();
  std::string().swap(body);  // a large body's memory goes back
  body_too_large = false;
  remote_address.clear();
  body_wait_began = {};
}

// The result views target and lasts only while target is unchanged. A target of "?x=1" has an
// empty path and gives "/".
std::string_view Request::path() const {
  std::string_view t = target;
  const size_t q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

size_t SharedBytes::footprint() const { return bytes_.size() + gzip_.size() + brotli_.size(); }

Result<std::shared_ptr<OpenFile>> OpenFile::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZorvaneError::io(std::error_code(errno, std::generic_category()));
  return std::make_shared<OpenFile>(fd);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Body Body::text(std::string bytes) {
  Body b;
  b.v_ = std::move(bytes);
  return b;
}

Body Body::shared(std::shared_ptr<const SharedBytes> bytes) {
  // The pointer is copied, not moved, because bytes is read again on the next line. The owner
  // inside the view keeps the raw `whole` pointer valid.
  Body b = view(bytes, bytes->bytes());
  std::get<SharedView>(b.v_).whole = bytes.get();
  return b;
}

// A length past the end is cut to what is there, but an offset beyond the size makes substr throw.
// `whole` stays null even when the range covers everything.
Body Body::shared(std::shared_ptr<const SharedBytes> bytes, size_t offset, size_t length) {
  const std::string_view data = std::string_view(bytes->bytes()).substr(offset, length);
  return view(std::move(bytes), data);
}

Body Body::view(std::shared_ptr<const void> owner, std::string_view data) {
  Body b;
  b.v_ = SharedView{std::move(owner), data, nullptr};
  return b;
}

Body Body::file(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) {
  Body b;
  b.v_ = FileRange{std::move(file), offset, length};
  return b;
}

Body Body::stream(std::unique_ptr<BodySource> source) {
  Body b;
  b.v_ = std::move(source);
  return b;
}

std::optional<uint64_t> Body::size() const {
  switch (v_.index()) {
    case 0: return 0;
    case 1: return std::get<1>(v_).size();
    case 2: return std::get<2>(v_).data.size();
    case 3: return std::get<3>(v_).length;
    default: return std::nullopt;
  }
}

// Ownership stays with the Body; null means that it holds another kind.
BodySource* Body::as_stream() const {
  const auto* p = std::get_if<std::unique_ptr<BodySource>>(&v_);
  return p ? p->get() : nullptr;
}

// Leaves the Body's content moved out, so size() and the as_ accessors must be consulted before
// this call.
std::unique_ptr<BodySource> Body::take_stream() && {
  switch (v_.index()) {
    case 0: return std::make_unique<MemorySource>(std::string());
    case 1: return std::make_unique<MemorySource>(std::move(std::get<1>(v_)));
    case 2: {
      auto& r = std::get<2>(v_);
      // The view stays valid because its owner moves into the source along with it.
      return std::make_unique<MemorySource>(std::move(r.owner), r.data);
    }
    case 3: {
      auto& r = std::get<3>(v_);
      return std::make_unique<FileSource>(std::move(r.file), r.offset, r.length);
    }
    default: return std::move(std::get<4>(v_));
  }
}

Response Response::with_text(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = Body::text(std::move(body));
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// Makes a single pass: "%2541" becomes "%41" and is not decoded again. A "+" stays a "+".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%2F" gives 2 *
    // 16 + 15 = 47, which is "/".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)].data(),
                tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // pos moves only when all n digits were read, though out may already have been overwritten on
  // failure.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// Case-sensitive; out is the zero-based month, so "Nov" gives 10.
bool month(std::string_view s, size_t& pos, int& out) {
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (s.substr(pos, 3) == kMonths[m]) {
      out = static_cast<int>(m);
      pos += 3;
      return true;
    }
  }
  return false;
}

bool clock_time(std::string_view s, size_t& pos, std::tm& tm) {
  return digits(s, pos, 2, tm.tm_hour) && literal(s, pos, ":") && digits(s, pos, 2, tm.tm_min) &&
         literal(s, pos, ":") && digits(s, pos, 2, tm.tm_sec);
}

}  // namespace

// The position of the comma picks the form, and each branch leaves tm_year as years since 1900.
// The weekday's text is not compared with the date.
std::optional<std::time_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  size_t pos = 0;
  const size_t comma = s.find(',');
  bool ok = false;
  if (comma == 3) {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    pos = 5;
    ok = s.size() == 29 && s[4] == ' ' && digits(s, pos, 2, tm.tm_mday) && literal(s, pos, " ") &&
         month(s, pos, tm.tm_mon) && literal(s, pos, " ") && digits(s, pos, 4, tm.tm_year) && literal(s, pos, " ") &&
         clock_time(s, pos, tm) && literal(s, pos, " GMT");
    tm.tm_year -= 1900;
  } else if (comma != std::string_view::npos) {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    pos = comma + 1;
    ok = literal(s, pos, " ") && digits(s, pos, 2, tm.tm_mday) && literal(s, pos, "-") && month(s, pos, tm.tm_mon) &&
         literal(s, pos, "-") && digits(s, pos, 2, tm.tm_year) && literal(s, pos, " ") && clock_time(s, pos, tm) &&
         literal(s, pos, " GMT") && pos == s.size();
    // Two digits already count from 1900, so 94 stays 1994; those below 70 belong to the next
    // century, so 24 becomes 124, or 2024.
    if (tm.tm_year < 70) tm.tm_year += 100;
  } else {  // asctime: "Sun Nov  6 08:49:37 1994"
    pos = 4;
    ok = s.size() == 24 && s[3] == ' ' && month(s, pos, tm.tm_mon) && literal(s, pos, " ");
    // asctime pads a one-digit day with a blank: "Nov  6" takes this branch, "Nov 16" the other.
    // If ok is already false, the other branch keeps it so.
    if (ok && s[pos] == ' ') {
      ++pos;
      ok = digits(s, pos, 1, tm.tm_mday);
    } else {
      ok = ok && digits(s, pos, 2, tm.tm_mday);
    }
    ok = ok && literal(s, pos, " ") && clock_time(s, pos, tm) && literal(s, pos, " ") &&
         digits(s, pos, 4, tm.tm_year);
    tm.tm_year -= 1900;
  }
  // The helpers check only for digits, so ranges are checked here. Second 60 is allowed for a leap
  // second, and the pos test rejects trailing text.
  if (!ok || pos != s.size() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the server's time zone.
  return timegm(&tm);
}

}  // namespace zorvane::http
