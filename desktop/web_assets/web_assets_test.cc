/*
 * Checks the serving rules against small hand-written tables, then checks the real embedded table
 * against the web build directory it came from. The fixture entries have no bodies because serving
 * looks only at paths. The build check first maps every file on disk to its request path, then
 * walks the table and compares size, decompressed bytes and MIME type with that map. It ends with
 * the files that must exist under fixed names and the links from the index page.
 */
#include "desktop/web_assets/web_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "zorvane/http/compression.h"

namespace zorvane::web_assets {
namespace {

namespace fs = std::filesystem;

// A small table in path order: the index page, one script, one icon.
constexpr WebAsset kFixture[] = {
    {"/assets/index-abc.js", "text/javascript", "", 0},
    {"/favicon.ico", "image/x-icon", "", 0},
    {"/index.html", "text/html", "", 0},
};

TEST(WebAssetServing, AnswersByTheShellRules) {
  struct Case {
    std::string_view path;
    int status;
    std::string_view served;
  };
  const Case cases[] = {
      {"/", 200, "/index.html"},
      {"", 200, "/index.html"},
      {"/index.html", 200, "/index.html"},
      {"/assets/index-abc.js", 200, "/assets/index-abc.js"},
      {"/assets/index-abc.js?v=2", 200, "/assets/index-abc.js"},
      {"/favicon.ico", 200, "/favicon.ico"},
      // Route paths, reloaded: the index page.
      {"/settings", 200, "/index.html"},
      {"/configure?step=2", 200, "/index.html"},
      {"/nope", 200, "/index.html"},
      {"/settings/", 200, "/index.html"},
      {"/v1.2/settings", 200, "/index.html"},
      // A missing script or style sheet must not turn into HTML.
      {"/assets/index-old.js", 404, ""},
      {"/assets/chunk", 404, ""},
      {"/assets/", 404, ""},
      // Other missing files with an extension.
      {"/logo1024.png", 404, ""},
      {"/settings.json", 404, ""},
  };
  for (const Case& c : cases) {
    WebAssetAnswer answer = serve_web_asset(kFixture, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 200) {
      // Fatal, unlike the checks around it, because the next line dereferences the pointer.
      ASSERT_NE(answer.asset, nullptr) << c.path;
      EXPECT_EQ(answer.asset->path, c.served) << c.path;
    } else {
      EXPECT_EQ(answer.asset, nullptr) << c.path;
    }
  }
}

// The two paths reach 404 differently: "/settings" gets as far as the index lookup, which finds
// nothing, while "/" becomes "/index.html", misses, and stops at the extension rule.
TEST(WebAssetServing, ATableWithoutIndexPageAnswers404ForRoutes) {
  constexpr WebAsset only_script[] = {{"/assets/a.js", "text/javascript", "", 0}};
  EXPECT_EQ(serve_web_asset(only_script, "/settings").status, 404);
  EXPECT_EQ(serve_web_asset(only_script, "/").status, 404);
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes untouched for the comparison; a file that cannot be opened reads
  // as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file of the web build is embedded once, decompresses to the same
// bytes, and carries the MIME type of its extension.
TEST(EmbeddedWebAssets, RoundTripToTheWebBuild) {
  const fs::path dist = ZORVANE_WEB_DIST;
  const std::map<std::string, std::string_view> mime_by_extension = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"},
      {".txt", "text/plain"}, {".ico", "image/x-icon"},   {".png", "image/png"},
  };
  std::map<std::string, fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    // The key takes the table's form, with forward slashes and a leading one: assets/a.js under
    // the build directory becomes "/assets/a.js".
    if (item.is_regular_file()) files["/" + fs::relative(item.path(), dist).generic_string()] = item.path();
  }
  auto table = embedded_web_assets();
  // Equal counts, together with the strictly rising paths and the lookup of each entry below, mean
  // that no file is left out or embedded twice.
  ASSERT_EQ(table.size(), files.size());
  // Strict order is what the binary search relies on, and it also rules out duplicate paths.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);

  size_t scripts = 0, sheets = 0;
  for (const WebAsset& asset : table) {
    auto file = files.find(std::string(asset.path));
    ASSERT_NE(file, files.end()) << asset.path << " is not in the web build";
    const std::string bytes = read_file(file->second);
    EXPECT_EQ(asset.size, bytes.size()) << asset.path;
    EXPECT_EQ(http::brotli_decompress(asset.brotli), bytes) << asset.path;
    const std::string extension = fs::path(asset.path).extension().string();
    auto expected = mime_by_extension.find(extension);
    // A file type new to the web build fails here until its extension is added to the map above.
    ASSERT_NE(expected, mime_by_extension.end()) << "unexpected file type in the web build: " << asset.path;
    EXPECT_EQ(asset.mime_type, expected->second) << asset.path;
    if (asset.path.starts_with("/assets/")) {
      // The comparison adds 1 or 0, so only files below "/assets/" are counted.
      scripts += extension == ".js";
      sheets += extension == ".css";
    }
  }
  EXPECT_GE(scripts, 2u) << "the main script and at least one lazily loaded page";
  EXPECT_EQ(sheets, 1u);
  for (std::string_view fixed : {"/index.html", "/manifest.json", "/robots.txt", "/favicon.ico", "/logo192.png",
                                 "/logo512.png"}) {
    EXPECT_NE(find_web_asset(table, fixed), nullptr) << fixed;
  }
  // The index page names the main script and the style sheet, which are embedded.
  const std::string index = http::brotli_decompress(find_web_asset(table, "/index.html")->brotli);
  for (const WebAsset& asset : table) {
    // Other scripts below "/assets/" are not required to appear in the page, since they may be
    // loaded later.
    if (asset.path.starts_with("/assets/index-")) {
      EXPECT_NE(index.find(asset.path), std::string::npos) << asset.path;
    }
  }
}

}  // namespace
}  // namespace zorvane::web_assets
