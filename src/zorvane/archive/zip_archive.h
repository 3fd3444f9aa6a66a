// A reader of the zip container: the end of central directory record (and
// its ZIP64 form), the central directory, local headers, and entry content
// decoded and checked against the declared size and CRC-32.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorvane/archive/decoder.h"
#include "zorvane/archive/range_reader.h"
#include "zorvane/result.h"

namespace zorvane::archive {

struct ZipEntry {
  std::string name;  // the stored bytes, undecoded
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

// The decoded content of one entry. Its end is reported only once the whole
// declared size has come out and the CRC-32 matches; more data than
// declared fails as soon as it appears.
class ZipEntryReader {
 public:
  ZipEntryReader(int fd, uint64_t data_offset, const ZipEntry& entry);
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  Result<void> init(uint16_t method);
  // Up to out.size() decoded bytes; 0 once the entry is complete and checked.
  Result<size_t> read(std::span<uint8_t> out);

 private:
  RangeReader input_;
  std::unique_ptr<Decoder> decoder_;
  uint64_t expected_size_;
  uint32_t expected_crc_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
};

class ZipArchive {
 public:
  // Reads the central directory of the archive open on fd; fd stays owned
  // by the caller and must outlive the archive and its entry readers.
  static Result<ZipArchive> read(int fd);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  uint64_t file_size() const { return file_size_; }

  // Opens an entry's content. Encrypted entries, unsupported methods and
  // damaged local headers fail here.
  Result<std::unique_ptr<ZipEntryReader>> open(const ZipEntry& entry) const;

 private:
  ZipArchive(int fd, uint64_t size) : fd_(fd), file_size_(size) {}

  int fd_;
  uint64_t file_size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace zorvane::archive
