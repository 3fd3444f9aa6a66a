#!/usr/bin/env bash
# Fuzzes the document readers for a while (default 300 s) on 3 workers,
# seeded with the manifest fixtures. Findings land in build/fuzz/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="$root/build/fuzz"
[ -x "$out/manifest_reader_fuzz" ] || bash "$root/tests/fuzz/build.sh"
mkdir -p "$out/corpus"
i=0
for f in "$root"/tests/fixtures/manifest/*.json "$root"/tests/fixtures/manifest/*.yaml; do
  # The first byte picks the reader (2: the whole manifest loader).
  { printf '\002'; cat "$f"; } > "$out/corpus/seed-$i"
  i=$((i + 1))
done
cd "$out"
./manifest_reader_fuzz -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 -timeout=10 \
  -jobs=3 -workers=3 -artifact_prefix="$out/" corpus
