#!/usr/bin/env bash
# Runs a command in a network namespace of its own (inside a user namespace
# mapping the caller to root), with its own loopback: the fixed ports the
# command binds, such as the control API's 7333, belong to it alone. Where the
# system allows no such namespace the command runs on the host's loopback,
# and its test is then run serially (cmake/Tests.cmake).
set -euo pipefail
if [ -z "${ZORVANE_PRIVATE_NET:-}" ]; then
  if unshare --user --map-root-user --net true 2>/dev/null; then
    export ZORVANE_PRIVATE_NET=1
    exec unshare --user --map-root-user --net bash "$0" "$@"
  fi
  echo "in_private_net: no private network namespace here; using the host's loopback" >&2
  exec "$@"
fi
ip link set lo up
exec "$@"
