#!/usr/bin/env bash
# Runs one end-to-end script of the desktop application (desktop/app/e2e/):
# in private network and process namespaces when the system allows them (its
# own loopback, so port 7333 and the application's abstract sockets belong to
# the test alone; and its own process table, whose every process the kernel
# ends when this runner ends, however it ends: a failure, or the kill of
# ctest's time-out, which no EXIT trap survives), with a temporary HOME,
# under Xvfb with openbox. The script is sourced after e2e_lib.sh; it fails
# by exiting non-zero.
#
# Environment (set by ctest): ZORVANE_DESKTOP, ZORVANE_AGENT,
# ZORVANE_SOURCE_DIR, ZORVANE_TEST_ARTEFACTS.
set -euo pipefail
script=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

if [ -z "${ZORVANE_E2E_STAGE:-}" ]; then
  export ZORVANE_E2E_STAGE=namespace
  namespaces=(--user --map-root-user --net --pid --fork --kill-child --mount-proc)
  if unshare "${namespaces[@]}" true 2>/dev/null; then
    exec unshare "${namespaces[@]}" bash "$0" "$@"
  fi
  echo "run_e2e: no private network namespace here; using the host's loopback" >&2
  export ZORVANE_E2E_SHARED_NET=1
fi

if [ "$ZORVANE_E2E_STAGE" = namespace ]; then
  [ -n "${ZORVANE_E2E_SHARED_NET:-}" ] || ip link set lo up
  work=$(mktemp -d /tmp/zorvane-e2e.XXXXXX)
  export E2E_WORK=$work
  export HOME=$work/home
  mkdir -p "$HOME" "$work/logs"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  export NO_AT_BRIDGE=1
  export ZORVANE_E2E_STAGE=display
  status=0
  xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1400x1000x24 -nolisten tcp" \
    bash "$0" "$@" || status=$?
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "run_e2e: files kept in $work" >&2; fi
  exit "$status"
fi

# Inside the display: the window manager, then the script.
cd "$E2E_WORK"
openbox >"$E2E_WORK/logs/openbox.log" 2>&1 &
E2E_WM_PID=$!
disown "$E2E_WM_PID"
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_wait_for_wm
# shellcheck disable=SC1090
source "$script"
