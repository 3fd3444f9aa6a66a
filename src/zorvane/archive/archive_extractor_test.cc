/*
 * Exercises the extractor from outside, through detect_format(), extract_blocking(), the
 * asynchronous extract() and, in one test, unpack_tar_gz(). Archives come from stored fixtures or
 * are built in memory, and the resulting tree, modes and error are compared with literal
 * expectations. tree() and file_entry() turn a directory into a map of short strings, so a single
 * comparison covers names, kinds and contents and also shows stray objects. The content generators
 * recompute what the fixtures hold, so they and the script that builds the fixtures must change
 * together. The later tests build their own tar and gzip bytes with one_file_tar() and deflated(),
 * which lets them spoil a trailer or pass a limit at will.
 */
#include "zorvane/archive/archive_extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/archive/tar_unpacker.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The fixture contents, built as tests/fixtures/archive/make_corpus.py builds them.
std::string text_content() {
  // Each line has 34 bytes (four digits, a space, 28 characters and the newline), so the whole is
  // 4080 bytes and appears in a tree as a size and CRC-32.
  std::string s;
  char line[64];
  for (int i = 0; i < 120; ++i) {
    std::snprintf(line, sizeof line, "%04d zorvane archive fixture line\n", i);
    s += line;
  }
  return s;
}
// A linear congruential generator kept to 31 bits, with bits 16 to 23 as the output byte. Unsigned
// arithmetic wraps the same way on every platform, so the bytes are reproducible: seed 1 gives x =
// 1103527590, and x >> 16 is 16838, whose low byte is 0xC6.
std::string binary_content(size_t n = 2048, uint32_t seed = 1) {
  std::string s;
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    s += static_cast<char>((x >> 16) & 0xFF);
  }
  return s;
}
// Keeps just the lowest bit of each generated byte, so a byte such as 0xC6 becomes 'A' and 0xC7
// becomes 'B'.
std::string two_letter_block(size_t n, uint32_t seed) {
  std::string s = binary_content(n, seed);
  for (char& c : s) c = (c & 1) ? 'B' : 'A';
  return s;
}
// The second copy of a lies 36000 bytes behind its original and the second b 50000, further back
// than deflate's 32768 bytes but within the 65536 of Deflate64. The 70000 zeros exceed the longest
// Deflate64 match, 65538 bytes, so no single match covers them. The total is 242004 bytes.
std::string long_content() {
  const std::string a = two_letter_block(36000, 7), b = two_letter_block(50000, 11);
  return a + a + b + b + std::string(70000, '\0') + "end\n";
}

fs::path fixture(const std::string& name) { return testing::fixture_path("archive/" + name); }

// "f:" + a file's content, shortened to its size and CRC-32 when long.
std::string file_entry(const std::string& content) {
  // Short contents stay readable in a failure message. The 4080 bytes of text_content() become
  // "f:4080 bytes, crc " and eight hex digits, which fits buf even with a 20-digit size.
  if (content.size() <= 64) return "f:" + content;
  char buf[48];
  std::snprintf(buf, sizeof buf, "f:%zu bytes, crc %08lx", content.size(),
                crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return buf;
}

// Every object under root (links not followed): "d" for a directory,
// file_entry() for a file, "l:" + target for a link, "?" otherwise.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty directory, so a test that must tell them
  // apart has to check for existence as well.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The link test has to come first: is_directory() and is_regular_file() follow links, so a
    // link to a directory would otherwise be listed as "d".
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else if (it->is_regular_file()) {
      out[rel] = file_entry(testing::read_file(it->path()));
    } else {
      out[rel] = "?";
    }
  }
  return out;
}

// Reads the mode of the object itself, not of a link's target. The mask 07777 keeps the set-ID and
// sticky bits, so an expected 0755 also demands that none of those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one test.
class Umask {
 public:
  // umask() installs the new mask and returns the old one, which the destructor puts back. The
  // mask belongs to the whole process, so it has to be restored even when an ASSERT leaves the
  // test early.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ArchiveExtractorFormat, ChosenByExactSuffix) {
  const struct {
    const char* path;
    bool ok;
    // Read only when ok is true, so the rows that must fail leave it value-initialised.
    ArchiveFormat format;
  } cases[] = {
      {"/c/app.tar.gz", true, ArchiveFormat::TarGz}, {"app-1.2.tgz", true, ArchiveFormat::TarGz},
      {"/c/app.zip", true, ArchiveFormat::Zip},      {"app.TAR.GZ", false, {}},
      {"app.ZIP", false, {}},                        {"app.tar", false, {}},
      {"app.gz", false, {}},                         {"app.tar.xz", false, {}},
      {"app.tar.bz2", false, {}},                    {"app.7z", false, {}},
      {"app.zip?v=2", false, {}},                    {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ArchiveExtractor::detect_format(c.path);
    // A mismatch ends the test here, because the branches below call value() or error() according
    // to the expected outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.format) << c.path;
    } else {
      // to_string() puts the error kind before the message, and the path follows unaltered, so for
      // the empty path the text ends right after the colon and space.
      EXPECT_EQ(r.error().to_string(), std::string("Binary management error: Unsupported archive format: ") + c.path);
    }
  }
}

TEST(ArchiveExtractorFormat, UnsupportedNameCreatesNothing) {
  TempDir tmp;
  // Neither a nor a/dest exists beforehand, so finding no a afterwards shows that the name was
  // refused before any directory was created.
  auto r = ArchiveExtractor::extract_blocking(fixture("app.TAR.GZ"), tmp / "a" / "dest");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Binary);
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

// The asynchronous entry gives the blocking path's results, run on the pool.
TEST(ArchiveExtractorAsync, ExtractsOnTheBlockingPool) {
  runtime::Runtime rt(2);
  const struct {
    const char* fixture;
    const char* error;  // empty: success
    // The number of objects tree() finds under dest, directories included. For tar-dotdot the 3
    // are ok.txt, etc and etc/x; for zip-encrypted the 1 is the docs directory, made before the
    // encrypted entry was met.
    size_t entries;
  } cases[] = {
      {"tar-dotdot.tar.gz", "", 3},
      {"method-zstd.zip", "", 4},
      {"zip-encrypted.zip", "Failed to read zip entry: entry is encrypted", 1},
      {"app.TAR.GZ", "Unsupported archive format: ", 0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dest = tmp / "new" / "dest";
    Result<void> r = testing::run_async(rt, ArchiveExtractor::extract(fixture(c.fixture), dest));
    if (*c.error == '\0') {
      // The streamed message is built only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.fixture << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.fixture;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error();
    }
    EXPECT_EQ(tree(dest).size(), c.entries) << c.fixture;
    // tree() returns 0 entries for a missing destination as well as for an empty one, so the
    // directory above it is checked separately. Only the unsupported name may leave it uncreated.
    EXPECT_EQ(fs::exists(tmp / "new"), std::string(c.fixture) != "app.TAR.GZ");
  }
}

TEST(ArchiveExtractorZip, EveryMethodUnpacksByteExact) {
  // The same four objects are expected whatever the compression method, so a row that differs
  // points at its decoder or at the way its entries are stored.
  const std::map<std::string, std::string> base = {
      {"docs", "d"}, {"docs/readme.txt", file_entry(text_content())}, {"bin", "d"},
      {"bin/data.bin", file_entry(binary_content())}};
  const char* fixtures[] = {"method-stored.zip", "method-deflate.zip", "method-deflate-streamed.zip",
                            "method-deflate64.zip", "method-bzip2.zip", "method-lzma.zip",
                            "method-lzma-7z.zip", "method-xz.zip", "method-zstd.zip"};
  for (const char* name : fixtures) {
    TempDir tmp;
    auto r = ArchiveExtractor::extract_blocking(fixture(name), tmp / "dest");
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    auto expected = base;
    // This fixture alone carries the long content, whose repeats reach back further than plain
    // deflate can.
    if (std::string(name) == "method-deflate64.zip") expected["long.bin"] = file_entry(long_content());
    EXPECT_EQ(tree(tmp / "dest"), expected) << name;
  }
}

TEST(ArchiveExtractorZip, NamesKeepOnlyPlainComponentsAndModesComeFromTheMask) {
  Umask mask(022);
  TempDir tmp;
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("zip-names.zip"), tmp / "dest").ok());
  // The contents serve as labels for the entries, so one that lands under another's name is
  // noticed as well as one that is missing. same.txt has to hold "second".
  const std::map<std::string, std::string> expected = {
      {"x", "f:dotdot"},         {"outside.txt", "f:outside"},  {"etc", "d"},
      {"etc/x", "f:absolute"},   {"a", "d"},                    {"a/x", "f:backslash"},
      {"dir", "d"},              {"dir/sub", "d"},              {"dir/sub/f.txt", "f:nested"},
      {"plain.txt", "f:plain"},  {"bin", "d"},                  {"bin/tool", "f:#!/bin/sh\n"},
      {"same.txt", "f:second"},
  };
  EXPECT_EQ(tree(tmp / "dest"), expected);
  EXPECT_EQ(mode_of(tmp / "dest/bin/tool"), 0644u);  // stored as 755: zip modes are not applied
  // A directory starts from 0777, and taking away the mask 022 leaves 0755, just as 0666 for a
  // file leaves the 0644 above.
  EXPECT_EQ(mode_of(tmp / "dest/dir"), 0755u);
}

// A link already in the destination is replaced, never written through.
TEST(ArchiveExtractorZip, ExistingLinksInTheDestinationAreNotFollowedOut) {
  TempDir tmp;
  fs::create_directories(tmp / "dest");
  fs::create_directories(tmp / "victim");
  testing::write_file(tmp / "victim/same.txt", "victim");
  // The target is resolved from inside dest and so names tmp/victim/same.txt. A write through the
  // link would turn "victim" into the archive's "second".
  fs::create_symlink("../victim/same.txt", tmp / "dest/same.txt");
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("zip-names.zip"), tmp / "dest").ok());
  EXPECT_EQ(testing::read_file(tmp / "victim/same.txt"), "victim");
  EXPECT_FALSE(fs::is_symlink(tmp / "dest/same.txt"));

  fs::create_symlink("../victim", tmp / "dest2");
  fs::create_directories(tmp / "dest3");
  // Here the link stands where a parent directory is needed: dir/sub/f.txt has to pass through
  // dir, which leads out of dest3. Unlike a link in the place of a file, it is not replaced; the
  // extraction fails.
  fs::create_symlink("../victim", tmp / "dest3/dir");
  auto r = ArchiveExtractor::extract_blocking(fixture("zip-names.zip"), tmp / "dest3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path(), tmp / "dest3/dir/sub");
  EXPECT_TRUE(r.error().message().starts_with("Failed to create parent directory: link 'dir' resolves to '"))
      << r.error();
  // Neither a sub directory nor a file may have been made through the link before the failure, so
  // the victim still holds its one file.
  EXPECT_EQ(tree(tmp / "victim"), (std::map<std::string, std::string>{{"same.txt", "f:victim"}}));
}

TEST(ArchiveExtractorTar, ModesTimesLinksAndSkippedKinds) {
  Umask mask(022);
  TempDir tmp;
  const fs::path dest = tmp / "dest";
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-modes.tar.gz"), dest).ok());
  // Since mode_of() reports the set-ID bits too, 0755 means they were not carried over to the
  // file.
  EXPECT_EQ(mode_of(dest / "suid"), 0755u);
  EXPECT_EQ(mode_of(dest / "private"), 0700u);
  EXPECT_EQ(mode_of(dest / "readonly"), 0444u);
  // An ordinary user cannot create files in a directory of mode 0555, so the modes of directories
  // have to be applied after their contents are written. Setting them as each entry is met would
  // break the read of ro/inside.txt below.
  EXPECT_EQ(mode_of(dest / "ro"), 0555u);
  EXPECT_EQ(testing::read_file(dest / "ro/inside.txt"), "written before ro gets its mode");
  struct stat st;
  ASSERT_EQ(::stat((dest / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  for (const char* skipped : {"fifo", "chardev", "blockdev"}) {
    // symlink_status() looks at the name itself; exists() on the path would follow a link and
    // overlook a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / skipped))) << skipped;
  }

  TempDir tmp2;
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-gnu.tar.gz"), tmp2 / "dest").ok());
  const fs::path d = tmp2 / "dest/d";
  EXPECT_EQ(mode_of(d), 0750u);
  EXPECT_EQ(testing::read_file(d / "readme.txt"), text_content());
  // The name has 154 characters and no slash to split it at, more than the 100-byte name field of
  // a tar header can hold, so it has to come from a separate long-name record.
  EXPECT_EQ(testing::read_file(d / ("long-name-long-name-long-name-long-name-long-name-long-name-long-name-"
                                    "long-name-long-name-long-name-long-name-long-name-long-name-long-name-"
                                    "long-name-.txt")),
            "gnu long name");
  EXPECT_EQ(fs::read_symlink(d / "link-to-readme"), "readme.txt");
  // Equal contents would not tell a hard link from a copy, so this asks whether both names are the
  // same file. The count of 2 then shows that no further name refers to it.
  EXPECT_TRUE(fs::equivalent(d / "hard-readme", d / "readme.txt"));
  EXPECT_EQ(fs::hard_link_count(d / "readme.txt"), 2u);

  TempDir tmp3;
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-pax.tgz"), tmp3 / "dest").ok());
  // The literal is split before "c" and "d" because both are hex digits, which the preceding \x
  // escape would otherwise swallow.
  const char* utf8_name = "\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";
  EXPECT_EQ(testing::read_file(tmp3 / "dest" / utf8_name), "pax name");
  EXPECT_EQ(testing::read_file(tmp3 / "dest/p" / std::string(120, 'x') / "deep.txt"), "pax long path");
}

// Entries that leave a folder and come back to it later, at several depths,
// land where their names say; later entries replace earlier ones (a file by
// a file, a link or a hard link).
TEST(ArchiveExtractorCorpus, EntriesLeavingAndReenteringFoldersLandWhereNamed) {
  using M = std::map<std::string, std::string>;
  // What both archives must produce alike; two.txt and top.txt are added for each, since they end
  // up as different kinds of object.
  const M common = {{"a", "d"},
                    {"a/b", "d"},
                    {"a/b/c", "d"},
                    {"a/b/c/one.txt", "f:one again"},
                    {"a/b/c/three.txt", "f:three"},
                    {"a/b/four.txt", "f:four"},
                    {"a/b/five.txt", "f:five"},
                    {"a/x", "d"}};
  TempDir tmp;
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("zip-revisits.zip"), tmp / "zip").ok());
  M zip = common;
  zip["a/x/two.txt"] = "f:two";
  zip["top.txt"] = "f:top";
  EXPECT_EQ(tree(tmp / "zip"), zip);

  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-revisits.tar.gz"), tmp / "tar").ok());
  M tar = common;
  // In the tar, two.txt ends as a hard link to a/b/four.txt and therefore reads "four", while
  // top.txt ends as a symbolic link. tree() shows a hard link as a plain file, so equivalent()
  // below settles that it is not a copy.
  tar["a/x/two.txt"] = "f:four";
  tar["top.txt"] = "l:a/b/four.txt";
  EXPECT_EQ(tree(tmp / "tar"), tar);
  EXPECT_TRUE(fs::equivalent(tmp / "tar/a/x/two.txt", tmp / "tar/a/b/four.txt"));
  // The stored directory mode has to hold in the end even though later entries come back into a/b.
  EXPECT_EQ(mode_of(tmp / "tar/a/b"), 0750u);

  // 40 and 41 levels deep, below the directories kept open.
  ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-deep.tar.gz"), tmp / "deep").ok());
  fs::path deep = tmp / "deep";
  // Builds d0/d1/.../d39, which is 40 levels; d40 inside it is the 41st.
  for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
  EXPECT_EQ(testing::read_file(deep / "one.txt"), "one");
  EXPECT_EQ(testing::read_file(deep / "three.txt"), "three");
  EXPECT_EQ(testing::read_file(deep / "d40/four.txt"), "four");
  EXPECT_EQ(testing::read_file(tmp / "deep/d0/d1/two.txt"), "two");
  EXPECT_EQ(tree(tmp / "deep").size(), 45u);  // 41 directories and 4 files
}

// A regular file gets exactly its stored permission bits under any
// file-creation mask, whether or not the mask would have cut some of them.
TEST(ArchiveExtractorTar, FileModesDoNotDependOnTheCreationMask) {
  // With mask 077, creating a file as 0666 yields 0600, so a stored 0644 is reached only when the
  // mode is set explicitly. With mask 0 nothing is cut, which would reveal permission bits left
  // over from creation.
  for (const mode_t m : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // The trace prints the mask in decimal: 18 for 022 and 63 for 077.
    SCOPED_TRACE(m);
    Umask mask(m);
    TempDir tmp;
    ASSERT_TRUE(ArchiveExtractor::extract_blocking(fixture("tar-modes.tar.gz"), tmp / "dest").ok());
    EXPECT_EQ(mode_of(tmp / "dest/suid"), 0755u);
    EXPECT_EQ(mode_of(tmp / "dest/private"), 0700u);
    EXPECT_EQ(mode_of(tmp / "dest/readonly"), 0444u);
    EXPECT_EQ(mode_of(tmp / "dest/ro/inside.txt"), 0644u);
  }
}

// Hostile and damaged archives: each either unpacks inside the destination or
// fails with its error, and nothing appears beside the destination.
TEST(ArchiveExtractorCorpus, HostileArchivesStayInsideTheDestination) {
  struct Case {
    const char* fixture;
    const char* message_prefix;  // empty: success
    const char* error_path;      // relative to the temp dir; "A" is the archive
    // What tree() must find under dest, after a failure too: entries unpacked before the error
    // stay there. "?" marks a file whose content depends on how much was decoded before the
    // damage.
    std::map<std::string, std::string> after;
  };
  using M = std::map<std::string, std::string>;
  // Resolved from inside dest, this target is the victim directory beside it.
  const std::string victim_link = "l:../victim";
  // A symbolic link in a zip comes out as a regular file holding its target, hence "f:../victim",
  // and a later entry below it fails because it is no directory. A tar link is created as a link
  // and judged when an entry passes through it: alias -> real stays inside and is followed, while
  // one that leads outside is an error. The link is judged again after being replaced, as
  // tar-link-swapped shows: a.txt arrives through the first alias, b.txt is refused at the second.
  // zip-bomb fails on its declared 5 GiB with nothing written.
  const Case cases[] = {
      {"zip-empty.zip", "", "", {}},
      {"zip-root-only.zip", "", "", {}},
      {"zip-symlink-write-through.zip",
       "Failed to create parent directory: cannot open directory 'link': Not a directory", "dest/link",
       M{{"link", "f:../victim"}}},
      // 7z stores the unprotected directory entry first.
      {"zip-encrypted.zip", "Failed to read zip entry: entry is encrypted", "A", M{{"docs", "d"}}},
      {"zip-aes.zip", "Failed to read zip entry: entry is encrypted", "A", M{{"docs", "d"}}},
      {"zip-ppmd.zip", "Failed to read zip entry: unsupported compression method 98 (PPMd)", "A",
       M{{"docs", "d"}}},
      {"zip-unknown-method.zip", "Failed to read zip entry: unsupported compression method 77", "A", {}},
      {"zip-bad-crc.zip", "Failed to extract file: CRC-32 mismatch: stored 0x", "dest/bad.txt",
       M{{"ok.txt", "f:fine"}, {"bad.txt", file_entry(text_content())}}},
      {"zip-truncated.zip", "Failed to read zip archive: not a zip archive: no end of central directory record",
       "A", {}},
      {"zip-truncated-data.zip", "Failed to extract file: compressed data is truncated", "dest/cut.txt",
       M{{"cut.txt", "?"}}},
      {"zip-lying-size.zip", "Failed to extract file: entry data is longer than its declared size of 1000 bytes",
       "dest/small.txt", M{{"small.txt", "f:"}}},
      {"zip-bomb.zip", "Failed to read zip archive: the entries declare 5368709120 bytes, more than the limit of ",
       "A", {}},
      {"tar-dotdot.tar.gz", "", "", M{{"ok.txt", "f:ok"}, {"etc", "d"}, {"etc/x", "f:absolute"}}},
      {"tar-symlink-write-through.tar.gz", "Failed to extract tar.gz archive: 'lib/x': link 'lib' resolves to '",
       "dest", M{{"lib", victim_link}}},
      {"tar-symlink-usr-lib.tar.gz",
       "Failed to extract tar.gz archive: 'lib/zorvane-test-x': link 'lib' resolves to '/usr/lib', outside",
       "dest", M{{"lib", "l:/usr/lib"}}},
      {"tar-link-swapped.tar.gz", "Failed to extract tar.gz archive: 'alias/b.txt': link 'alias' resolves to '",
       "dest", M{{"real", "d"},
         {"real/keep.txt", "f:keep"},
         {"real/a.txt", "f:through the first link"},
         {"alias", victim_link}}},
      {"tar-symlink-inside.tar.gz", "", "",
       M{{"real", "d"}, {"real/keep.txt", "f:keep"}, {"alias", "l:real"}, {"real/f.txt", "f:via an inside link"}}},
      {"tar-hardlink-etc-passwd.tar.gz",
       "Failed to extract tar.gz archive: 'passwd': cannot open directory 'etc': No such file or directory", "dest",
       {}},
      {"tar-hardlink-dotdot.tar.gz",
       "Failed to extract tar.gz archive: 'passwd': hard link target '../../../../../../etc/passwd' is outside "
       "the extraction directory",
       "dest", {}},
      {"tar-hardlink-self.tar.gz",
       "Failed to extract tar.gz archive: 'a.txt': hard link target './a.txt' is the link itself", "dest",
       M{{"a.txt", "f:unpacked before the link"}}},
      {"tar-two-members.tar.gz", "", "", M{{"a.txt", "f:first member"}}},
      {"tar-bad-crc.tar.gz", "Failed to extract tar.gz archive: invalid gzip data: incorrect data check", "dest",
       M{{"a.txt", "f:first member"}, {"b.txt", "f:second member"}}},
      {"tar-truncated.tar.gz", "Failed to extract tar.gz archive: compressed data is truncated", "dest",
       M{{"first.txt", "f:before the damage"}, {"big.bin", "?"}}},
      {"tar-bad-checksum.tar.gz", "Failed to extract tar.gz archive: Damaged tar archive", "dest",
       M{{"a.txt", "f:first member"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir tmp;
    // The place the outward links lead to. It starts empty, so anything found in it at the end of
    // the row was written through a link.
    fs::create_directories(tmp / "victim");
    auto r = ArchiveExtractor::extract_blocking(fixture(c.fixture), tmp / "dest");
    if (*c.message_prefix == '\0') {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::FileSystem);
      EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error();
      // Errors in reading the zip or an entry's header carry the archive's path, errors in writing
      // a zip entry the path in dest that failed, and tar.gz errors the destination itself.
      const fs::path want = std::string(c.error_path) == "A" ? fixture(c.fixture) : tmp / c.error_path;
      EXPECT_EQ(r.error().path(), want);
    }
    auto after = tree(tmp / "dest");
    for (auto& [path, what] : after) {  // "?": a file written in part before the damage
      // count() comes first because at() throws for an unexpected path. Only files are masked, so
      // a directory or a link in that place still fails the comparison, as does a file that is
      // missing.
      if (c.after.count(path) && c.after.at(path) == "?" && what.starts_with("f:")) what = "?";
    }
    EXPECT_EQ(after, c.after);
    // Nothing beside the destination; the victim directory stays empty.
    for (const auto& [path, what] : tree(tmp.path())) {
      // The slash in "dest/" matters: without it a stray sibling such as "dest-old" would pass as
      // part of the destination.
      EXPECT_TRUE(path == "victim" || path == "dest" || path.starts_with("dest/")) << path;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "victim"));
  }
  // This path lies outside the temporary directory, where the tree check above cannot see it. It
  // is what the tar-symlink-usr-lib row would create if its link were followed.
  EXPECT_FALSE(fs::exists("/usr/lib/zorvane-test-x"));
}

// A ustar archive of one regular file (mode 644, time 0) and its end blocks.
std::string one_file_tar(const std::string& name, const std::string& data) {
  // The header is one 512-byte block of zeros with fields at fixed offsets, so a field shorter
  // than its space is already ended by a NUL.
  std::string tar(512, '\0');
  // Replaces exactly as many bytes as v has, so the block keeps its length and later offsets stay
  // right.
  auto field = [&](size_t at, const std::string& v) { tar.replace(at, v.size(), v); };
  char octal[16];
  field(0, name);
  field(100, "0000644");
  field(108, "0000000");
  field(116, "0000000");
  // Eleven octal digits, leaving the twelfth byte of the field as NUL: 4080 bytes are written as
  // "00000007760".
  std::snprintf(octal, sizeof octal, "%011zo", data.size());
  field(124, octal);
  field(136, "00000000000");
  field(156, "0");
  // The explicit length 8 keeps the embedded NUL. The literal is split so that the two zeros are
  // not read as part of the \0 escape.
  field(257, std::string("ustar\0" "00", 8));
  // The checksum is defined with its own eight bytes counted as spaces, so they are filled in
  // before the sum. No other field may change after this.
  field(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : tar) sum += c;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  // Copies the six digits and the NUL that snprintf() wrote; the eighth byte remains a space.
  field(148, std::string(octal, 7));
  tar += data;
  // Pads the data to a full block and adds the two zero blocks that end an archive. For 4080
  // bytes, 4080 % 512 is 496, so 16 bytes of padding and 1024 more follow. The outer % 512 makes
  // the padding 0, not 512, when the data already fills its last block.
  tar += std::string((512 - data.size() % 512) % 512 + 1024, '\0');
  return tar;
}

// data compressed by zlib: window_bits -15 gives raw deflate, 31 a gzip member.
std::string deflated(const std::string& data, int window_bits, int level, int mem_level) {
  // The extra 64 bytes leave room for a gzip header and trailer, which are larger than the zlib
  // wrapper that compressBound() allows for.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
  // The cast only satisfies the type of next_in; deflate() does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // All input is given at once, so Z_STREAM_END confirms that the complete stream fitted into out
  // in a single call.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Appends v with its least significant byte first, as the gzip trailer stores its two numbers:
// 5632 (0x1600) becomes 00 16 00 00.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One gzip member around data whose header carries every optional field:
// extra data, a name, a comment and the header's own CRC. isize_delta spoils
// the length in the trailer.
std::string gzip_with_every_header_field(const std::string& data, uint32_t isize_delta = 0) {
  std::string gz("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);  // FHCRC | FEXTRA | FNAME | FCOMMENT
  // A two-byte length of 8, then 8 bytes of extra data. The literal is split before "AB" because A
  // and B are hex digits and would join the \x00 escape.
  gz += std::string("\x08\x00" "AB\x04\x00" "xtra", 10);
  // The count of 19 includes both terminating NULs, the second of which ends the comment.
  gz += std::string("bundle.tar\0comment\0", 19);
  // Covers every header byte written so far, so it has to be computed after the name and comment
  // are in place. The header stores just the low 16 bits, low byte first.
  const uLong header_crc = crc32(0, reinterpret_cast<const Bytef*>(gz.data()), static_cast<uInt>(gz.size()));
  gz += static_cast<char>(header_crc & 0xFF);
  gz += static_cast<char>((header_crc >> 8) & 0xFF);
  gz += deflated(data, -15, 6, 8);
  put_le32(gz, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  put_le32(gz, static_cast<uint32_t>(data.size()) + isize_delta);
  return gz;
}

// The gzip header's optional fields are read past, and the length in the
// trailer is checked as well as its CRC-32.
TEST(ArchiveExtractorTar, GzipHeaderFieldsAndTheLengthTrailer) {
  TempDir tmp;
  const std::string content = text_content();
  // There is no entry for app itself, so the unpacker has to create that parent directory.
  const std::string tar = one_file_tar("app/readme.txt", content);
  testing::write_file(tmp / "fields.tar.gz", gzip_with_every_header_field(tar));
  auto r = ArchiveExtractor::extract_blocking(tmp / "fields.tar.gz", tmp / "dest");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(testing::read_file(tmp / "dest/app/readme.txt"), content);

  // The tar is 512 + 4080 + 16 + 1024 = 5632 bytes, and the trailer now says 5633. The CRC-32 is
  // still right, so only the length check can catch it.
  testing::write_file(tmp / "length.tar.gz", gzip_with_every_header_field(tar, 1));
  r = ArchiveExtractor::extract_blocking(tmp / "length.tar.gz", tmp / "dest2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to extract tar.gz archive: invalid gzip data: incorrect data check: the trailer's "
                                 "CRC-32 or length differs");
  EXPECT_EQ(testing::read_file(tmp / "dest2/app/readme.txt"), content);  // written before the trailer is seen
}

// The tar stream counts against the unpack limit, skipped entries included:
// here an entry "../skipped" of 2 MiB against a limit of 1 MiB.
TEST(ArchiveExtractorCorpus, TarGzStreamStopsAtTheLimit) {
  TempDir tmp;
  const size_t data_size = 2 << 20;
  // Zeros compress to a small file, so the limit is passed by the decoded stream and not by the
  // archive's own size.
  const std::string gz = deflated(one_file_tar("../skipped", std::string(data_size, '\0')), 31, 9, 9);
  testing::write_file(tmp / "bomb.tar.gz", gz);

  // The limit is passed in as a function. This one ignores its argument and gives 1048576, the
  // number in the message below.
  auto one_mib = [](uint64_t) -> uint64_t { return 1 << 20; };
  fs::create_directories(tmp / "dest");
  auto r = archive::unpack_tar_gz(tmp / "bomb.tar.gz", tmp / "dest", one_mib);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path(), tmp / "dest");
  EXPECT_EQ(r.error().message(), "Failed to extract tar.gz archive: the tar stream is larger than the limit of 1048576 "
                                 "bytes for an archive of " + std::to_string(gz.size()) + " bytes");
  EXPECT_TRUE(fs::is_empty(tmp / "dest"));
  // Under the real limit the same archive unpacks (its one entry skipped).
  EXPECT_TRUE(ArchiveExtractor::extract_blocking(tmp / "bomb.tar.gz", tmp / "dest").ok());
}

}  // namespace
}  // namespace zorvane::archive
