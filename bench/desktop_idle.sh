#!/usr/bin/env bash
# The idle cost of the desktop application: CPU and memory of its processes
# (the main process, WebKit's web process and its network process) while the
# window shows the dashboard with nothing changing, the settings page, and
# the minimised window, each measured over 60 s; with FULL=1 also the memory
# after 10 minutes on the dashboard (samples at minute 5 and minute 10).
#
# It runs the release build under Xvfb with the end-to-end harness of the
# desktop tests (temporary HOME, private network namespace, the loopback
# example applied first), so it needs no network and leaves nothing behind.
#
#   bash bench/desktop_idle.sh                # about 4 minutes
#   FULL=1 bash bench/desktop_idle.sh         # about 15 minutes
#   SECONDS_PER_STATE=20 bash bench/desktop_idle.sh   # a quicker look
#   DESKTOP_APP=/path/to/zorvane-desktop bash bench/desktop_idle.sh   # another build
#
# The report goes to standard output and, as JSON, to
# build/release/bench-results/desktop_idle.json (BENCH_OUT sets another file).
# Targets: dashboard idle <= 3 % of one core for all processes together,
# minimised <= 1 %; after 10 minutes web process <= 250 MB and main process
# <= 120 MB resident, no growth between minute 5 and minute 10.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
for f in "${DESKTOP_APP:-$build/zorvane-desktop}" "$build/zorvane"; do
  [ -x "$f" ] || { echo "desktop_idle: $f is missing; build the release preset first" >&2; exit 1; }
done
export ZORVANE_DESKTOP=${DESKTOP_APP:-$build/zorvane-desktop}
export ZORVANE_AGENT=$build/zorvane
export ZORVANE_SOURCE_DIR=$root
export ZORVANE_TEST_ARTEFACTS=${ZORVANE_TEST_ARTEFACTS:-$build/bench-results}
export BENCH_OUT=${BENCH_OUT:-$build/bench-results/desktop_idle.json}
export BENCH_SECONDS=${SECONDS_PER_STATE:-60}
export BENCH_FULL=${FULL:-0}
mkdir -p "$(dirname "$BENCH_OUT")" "$ZORVANE_TEST_ARTEFACTS"
exec bash "$root/tests/support/desktop/run_e2e.sh" "$root/bench/desktop/idle_scenario.sh"
