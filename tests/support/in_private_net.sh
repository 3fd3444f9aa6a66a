#!/usr/bin/env bash
# Runs a command in network and process namespaces of its own (inside a user
# namespace mapping the caller to root): its own loopback, so the fixed ports
# the command binds, such as the control API's 7333, belong to it alone; and
# its own process table, whose every process the kernel ends when this script
# ends, however it ends (a failure, an abort, the kill of ctest's time-out),
# so nothing the command started outlives it. Where the system allows no such
# namespaces the command runs on the host's loopback, and its test is then
# run serially (cmake/Tests.cmake).
set -euo pipefail
if [ -z "${ZORVANE_PRIVATE_NET:-}" ]; then
  namespaces=(--user --map-root-user --net --pid --fork --kill-child --mount-proc)
  if unshare "${namespaces[@]}" true 2>/dev/null; then
    export ZORVANE_PRIVATE_NET=1
    exec unshare "${namespaces[@]}" bash "$0" "$@"
  fi
  echo "in_private_net: no private namespaces here; using the host's loopback" >&2
  exec "$@"
fi
ip link set lo up
# Not exec: this shell stays the namespace's first process, which reaps the
# orphans, and the command runs as an ordinary one beside it.
status=0
"$@" || status=$?
exit "$status"
