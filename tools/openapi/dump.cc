// Writes the control API's OpenAPI document (compact JSON, as
// GET /api/openapi.json answers it) and its reference page (as GET /api/docs
// answers it with the default viewer settings) to the two files named on the
// command line, for the checks in check.test.mjs beside this file.
#include <cstdio>
#include <fstream>
#include <string>

#include "zorvane/api/openapi/docs_routes.h"
#include "zorvane/api/openapi/document.h"
#include "zorvane/utils/json_writer.h"

namespace {

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DOCUMENT.json PAGE.html\n", argv[0]);
    return 2;
  }
  const auto document = zorvane::api::ApiDoc::openapi();
  if (!write(argv[1], zorvane::to_compact_json(document)) ||
      !write(argv[2], zorvane::api::reference_page(document, {}))) {
    std::fprintf(stderr, "cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
