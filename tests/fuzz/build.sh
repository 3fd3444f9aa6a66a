#!/usr/bin/env bash
# Builds the reader fuzzer with clang (not part of the CMake build):
#   bash tests/fuzz/build.sh && bash tests/fuzz/run.sh 300
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out"
sources=(
  src/zorvane/error.cc src/zorvane/log/log.cc
  src/zorvane/utils/document.cc src/zorvane/utils/json_reader.cc src/zorvane/utils/yaml_reader.cc
  src/zorvane/utils/typed_reader.cc src/zorvane/utils/timestamp.cc src/zorvane/utils/duration.cc
  src/zorvane/utils/json_writer.cc src/zorvane/text.cc
  src/zorvane/manifest/manifest.cc src/zorvane/manifest/service.cc src/zorvane/manifest/health_check.cc
  src/zorvane/manifest/restart_config.cc src/zorvane/manifest/resource_config.cc
  src/zorvane/manifest/title_case.cc src/zorvane/manifest/platform.cc
  tests/fuzz/manifest_reader_fuzz.cc
)
cd "$root"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -Isrc "${sources[@]}" \
  -lyaml -licuuc -licui18n -licudata -lfmt -lspdlog -o "$out/manifest_reader_fuzz"
echo "built $out/manifest_reader_fuzz"
