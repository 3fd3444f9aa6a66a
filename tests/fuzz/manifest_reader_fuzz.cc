// libFuzzer target for the two document readers and the manifest records on
// top of them. The first byte chooses the reader; the rest is the document.
// Every input must end in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvane/manifest/manifest.h"
#include "zorvane/utils/json_reader.h"
#include "zorvane/utils/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)zorvane::doc::parse_json(text); break;
    case 1: (void)zorvane::doc::parse_yaml(text); break;
    case 2: {
      auto m = zorvane::manifest::Manifest::from_string(text);
      if (m.ok()) {
        // What is written must read back, and writing that again is stable
        // (one round may drop what JSON cannot hold, such as an infinite cpu).
        auto once = zorvane::manifest::read_manifest_json(m.value().to_json_string());
        if (!once.ok()) __builtin_trap();
        const std::string written = once.value().to_json_string();
        auto twice = zorvane::manifest::read_manifest_json(written);
        if (!twice.ok() || twice.value().to_json_string() != written) __builtin_trap();
        (void)m.value().resolve(zorvane::manifest::Platform{"linux", "amd64"});
      }
      break;
    }
    default: (void)zorvane::manifest::read_manifest_json(text); break;
  }
  return 0;
}
