/*
 * Locates the central directory from the back of the file, turns it into a list of ZipEntry values
 * and opens single entries as checked streams. ZipArchive::read() walks the directory through a
 * RangeReader and patches in 64-bit values from the extra fields. open() uses the local header
 * only to find where the data starts; sizes, method and CRC-32 come from the central directory.
 * The ZipEntryReader it returns must be read until it gives 0, because the final size and CRC-32
 * checks happen there.
 */
#include "zorvane/archive/zip_archive.h"

#include <sys/stat.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstdio>

namespace zorvane::archive {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
// Fixed parts only: names, extra fields and comments follow where a record has them.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr size_t kBufferSize = 256 * 1024;

// Assembled from single bytes, so neither alignment nor the host's byte order matters: the bytes
// 50 4b 03 04 give 0x04034b50 through le32.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

std::string hex32(uint32_t v) {
  // Holds "0x", eight digits and the terminating zero.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

struct Directory {
  uint64_t entries;
  uint64_t size;
  uint64_t offset;
  uint64_t end;  // where the directory must end: the start of the end records
};

// Finds the end of central directory record in the last 64 KiB + 22 bytes and,
// when a ZIP64 locator precedes it, the ZIP64 end record it points to.
Result<Directory> find_directory(int fd, uint64_t file_size) {
  if (file_size < kEndSize) return failure("not a zip archive: no end of central directory record");
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + kMaxCommentSize));
  std::vector<uint8_t> tail(tail_size);
  const uint64_t tail_start = file_size - tail_size;
  ZORVANE_TRY(pread_exact(fd, tail_start, tail));

  // One past the last place a record fits, as the loop steps back before it looks: a 22-byte file
  // starts at 1 and tests only position 0.
  size_t at = tail_size - kEndSize + 1;
  for (;;) {
    if (at == 0) return failure("not a zip archive: no end of central directory record");
    --at;
    // Signature bytes can also occur by chance inside a comment, so the comment length found there
    // must fit in the file too. Bytes after the comment are tolerated.
    if (le32(&tail[at]) == kEndSig && at + kEndSize + le16(&tail[at + 20]) <= tail_size) break;
  }
  const uint8_t* e = &tail[at];
  const uint64_t end_pos = tail_start + at;
  Directory dir{le16(e + 10), le32(e + 12), le32(e + 16), end_pos};
  // 0xFFFF is the saturated disk number that a ZIP64 archive may carry here; the ZIP64 record has
  // its own disk numbers, tested below.
  if (le16(e + 4) != 0 && le16(e + 4) != 0xFFFF) return failure("multi-disk zip archives are not supported");

  // The locator has a fixed size and sits directly before the end record, so no search is needed.
  if (end_pos >= kZip64LocatorSize) {
    uint8_t loc[kZip64LocatorSize];
    ZORVANE_TRY(pread_exact(fd, end_pos - kZip64LocatorSize, loc));
    if (le32(loc) == kZip64LocatorSig) {
      const uint64_t end64_pos = le64(loc + 8);
      if (end64_pos > end_pos - kZip64LocatorSize - kZip64EndSize)
        return failure("ZIP64 end of central directory record lies outside the archive");
      uint8_t e64[kZip64EndSize];
      ZORVANE_TRY(pread_exact(fd, end64_pos, e64));
      if (le32(e64) != kZip64EndSig) return failure("ZIP64 end of central directory record is missing");
      if (le32(e64 + 16) != 0 || le32(e64 + 20) != 0) return failure("multi-disk zip archives are not supported");
      // All three values are taken from the ZIP64 record, even if the short ones were not
      // saturated, and the directory must now end before that record.
      dir = Directory{le64(e64 + 32), le64(e64 + 40), le64(e64 + 48), end64_pos};
    }
  }
  // The subtraction cannot wrap after the first test, whereas offset + size could overflow with
  // 64-bit values.
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset)
    return failure("central directory lies outside the archive");
  return dir;
}

// The ZIP64 extended information field replaces exactly those of the four
// header values that are saturated, in this order.
Result<void> apply_zip64_extra(ZipEntry& entry, std::span<const uint8_t> extra, bool size_sat, bool csize_sat,
                               bool offset_sat) {
  for (size_t i = 0; i + 4 <= extra.size();) {
    const uint16_t id = le16(&extra[i]);
    const size_t len = le16(&extra[i + 2]);
    // A record that overruns the field ends the walk; this is an error only if a saturated value
    // still needs replacing.
    if (i + 4 + len > extra.size()) break;
    if (id == kZip64ExtraId) {
      const uint8_t* p = &extra[i + 4];
      size_t left = len;
      auto take = [&](uint64_t& field) -> Result<void> {
        if (left < 8) return failure("ZIP64 extra field is too short");
        field = le64(p);
        p += 8;
        left -= 8;
        return ok();
      };
      // The order of these calls is the layout: with only the uncompressed size and the offset
      // saturated, bytes 0 to 7 are the size and bytes 8 to 15 the offset.
      if (size_sat) ZORVANE_TRY(take(entry.uncompressed_size));
      if (csize_sat) ZORVANE_TRY(take(entry.compressed_size));
      if (offset_sat) ZORVANE_TRY(take(entry.local_header_offset));
      return ok();
    }
    i += 4 + len;
  }
  if (size_sat || csize_sat || offset_sat) return failure("ZIP64 extra field is missing");
  return ok();
}

}  // namespace

Result<ZipArchive> ZipArchive::read(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return failure("stat failed: " + errno_text(errno));
  ZipArchive archive(fd, static_cast<uint64_t>(st.st_size));
  ZORVANE_TRY_ASSIGN(const Directory dir, find_directory(fd, archive.file_size_));

  RangeReader in(fd, dir.offset, dir.size, kBufferSize);
  // The declared count is capped by what the directory can hold, so a false one cannot force a
  // huge allocation: 65535 entries declared in 460 bytes reserve 10.
  archive.entries_.reserve(static_cast<size_t>(std::min<uint64_t>(dir.entries, dir.size / kCentralHeaderSize)));
  std::vector<uint8_t> extra;
  for (uint64_t i = 0; i < dir.entries; ++i) {
    uint8_t h[kCentralHeaderSize];
    if (in.remaining() < kCentralHeaderSize) return failure("central directory is truncated");
    ZORVANE_TRY(in.read_exact(h));
    if (le32(h) != kCentralHeaderSig) return failure("central directory entry " + std::to_string(i) + " is damaged");
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.local_header_offset = le32(h + 42);
    if (in.remaining() < name_len + extra_len + comment_len) return failure("central directory is truncated");
    e.name.resize(name_len);
    ZORVANE_TRY(in.read_exact({reinterpret_cast<uint8_t*>(e.name.data()), name_len}));
    extra.resize(extra_len);
    ZORVANE_TRY(in.read_exact(extra));
    // RangeReader has no call to skip bytes, so the comment is read and dropped to reach the next
    // header.
    std::vector<uint8_t> comment(comment_len);
    ZORVANE_TRY(in.read_exact(comment));
    // The three tests are evaluated before the call, thus on the 32-bit values as stored and not
    // on replaced ones.
    ZORVANE_TRY(apply_zip64_extra(e, extra, e.uncompressed_size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                                  e.local_header_offset == 0xFFFFFFFF));
    archive.entries_.push_back(std::move(e));
  }
  return archive;
}

Result<std::unique_ptr<ZipEntryReader>> ZipArchive::open(const ZipEntry& entry) const {
  // Bit 0 marks traditional and AES encryption alike; method 99 is AES.
  if ((entry.flags & 1u) != 0 || entry.method == 99) return failure("entry is encrypted");
  uint8_t h[kLocalHeaderSize];
  if (entry.local_header_offset > file_size_ || file_size_ - entry.local_header_offset < kLocalHeaderSize)
    return failure("local header lies outside the archive");
  ZORVANE_TRY(pread_exact(fd_, entry.local_header_offset, h));
  if (le32(h) != kLocalHeaderSig) return failure("local header is damaged");
  // The local name and extra lengths may differ from the central ones, so they are read here: a
  // header at 100 with lengths 5 and 4 puts the data at 139.
  const uint64_t data_offset = entry.local_header_offset + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (data_offset > file_size_ || entry.compressed_size > file_size_ - data_offset)
    return failure("entry data extends past the end of the archive");
  // Stored data is not compressed, so both sizes must agree.
  if (entry.method == kStored && entry.compressed_size != entry.uncompressed_size)
    return failure("stored entry declares different compressed and uncompressed sizes");
  auto reader = std::make_unique<ZipEntryReader>(fd_, data_offset, entry);
  ZORVANE_TRY(reader->init(entry.method));
  return reader;
}

ZipEntryReader::ZipEntryReader(int fd, uint64_t data_offset, const ZipEntry& entry)
    : input_(fd, data_offset, entry.compressed_size, kBufferSize),
      expected_size_(entry.uncompressed_size),
      expected_crc_(entry.crc32) {}

// Kept apart from the constructor, which could not return a failure. It must succeed before
// read(), as decoder_ is null until then.
Result<void> ZipEntryReader::init(uint16_t method) {
  ZORVANE_TRY_ASSIGN(decoder_, make_zip_decoder(method, input_, expected_size_));
  return ok();
}

Result<size_t> ZipEntryReader::read(std::span<uint8_t> out) {
  if (done_) return size_t{0};
  ZORVANE_TRY_ASSIGN(const size_t n, decoder_->read(out));
  if (n > 0) {
    // produced_ never exceeds expected_size_, so the subtraction cannot wrap: with 8 of 10 bytes
    // out, a chunk of 3 fails.
    if (n > expected_size_ - produced_)
      return failure("entry data is longer than its declared size of " + std::to_string(expected_size_) + " bytes");
    // Each chunk continues from the previous result, so the checksum does not depend on how the
    // reads are split.
    crc_ = crc32_gzip_refl(crc_, out.data(), n);
    produced_ += n;
    return n;
  }
  if (produced_ != expected_size_)
    return failure("entry data ends after " + std::to_string(produced_) + " of its declared " +
                   std::to_string(expected_size_) + " bytes");
  if (crc_ != expected_crc_)
    return failure("CRC-32 mismatch: stored " + hex32(expected_crc_) + ", computed " +
                   hex32(static_cast<uint32_t>(crc_)));
  // Set only after both checks pass, so a failed check is not turned into a normal end by calling
  // again.
  done_ = true;
  return size_t{0};
}

}  // namespace zorvane::archive
