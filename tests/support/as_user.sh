#!/usr/bin/env bash
# Runs a test program as a normal user. Users run the agent and the desktop
# application as themselves, and the kernel holds a user to limits it waives
# for root (pipe buffer quotas, a hard RLIMIT_NOFILE, the modes of another
# user's files); CI runs the suite as root, so the ctest entries labelled
# `unprivileged` (cmake/Tests.cmake) run the tests that start the real agent
# or real services again through this script:
#
#   as_user.sh PROGRAM --gtest_filter=PATTERNS [ARGS...]
#
# Not root: the ordinary run already is the unprivileged one, so it exits
# with 77 (ctest's skip) and says so. Root: it makes the system user
# zorvane-test (once; later runs find it), gives this run a HOME, a TMPDIR
# and an XDG_RUNTIME_DIR of its own under /tmp (the XDG base directories are
# HOME's defaults), lets the user reach the program and this source tree
# (search permission on an ancestor directory that lacks it, said on stderr;
# nothing else is changed), and runs the program with setpriv as that user:
# its uid and gid, no supplementary groups, no capabilities (none
# inheritable, an empty bounding set), a clean environment with only what
# the tests need (PATH without what the user cannot search), the working
# directory in its HOME, and the soft limit of open files of a login session
# (1024) when this one's is higher. A filter that matches no test is a
# failure: a renamed suite must not leave a group empty.
set -euo pipefail

user=zorvane-test
if [ "$(id -u)" -ne 0 ]; then
  echo "as_user: already unprivileged (uid $(id -u)): the ordinary run carries these tests"
  exit 77
fi
if [ $# -lt 1 ]; then
  echo "usage: as_user.sh PROGRAM [ARGS...]" >&2
  exit 2
fi
program=$(realpath "$1")
shift
source_dir=$(realpath "$(dirname "$0")/../..")

# Several entries start at once under ctest -j: one of them makes the user.
exec 9<"$0"
flock 9
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  echo "as_user: made the system user $user" >&2
fi
exec 9<&-
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all)
if ! refused=$("${as_user[@]}" true 2>&1); then
  echo "as_user: cannot become $user (uid $uid) here: $refused"
  exit 77
fi

# reach DIR: every directory from / down to DIR searchable by the user.
reach() {
  local path=/ part
  local -a parts
  IFS=/ read -r -a parts <<<"${1#/}"
  for part in "${parts[@]}"; do
    path=${path%/}/$part
    if ! "${as_user[@]}" test -x "$path"; then
      chmod o+x "$path"
      echo "as_user: granted search permission (o+x) on $path so that $user reaches $1" >&2
    fi
  done
}
reach "$(dirname "$program")"
reach "$source_dir/tests/fixtures"
unreadable=$(find "$source_dir/tests/fixtures" \( -type d ! -perm -o=rx \) -o \( ! -type d ! -perm -o=r \) -print -quit)
if [ -n "$unreadable" ] || ! "${as_user[@]}" test -x "$program"; then
  echo "as_user: $user cannot read ${unreadable:-$program} (a tree made under umask 077?)" >&2
  exit 1
fi

run=$(mktemp -d /tmp/zorvane-as-user.XXXXXX)
trap 'rm -rf "$run"' EXIT
chmod 755 "$run"
install -d -m 700 -o "$uid" -g "$gid" "$run/home" "$run/tmp" "$run/runtime"

# PATH is this one without the directories the user cannot search (root's
# own, say): as in a user's session, a program is found where the user can
# run it, and a name found nowhere is "not found", not "permission denied".
path=$("${as_user[@]}" sh -c 'IFS=:; out=; for d in $1; do
  if [ -d "$d" ] && [ -x "$d" ]; then out=${out:+$out:}$d; fi; done; printf %s "$out"' sh "${PATH:-/usr/bin:/bin}")
environment=(HOME="$run/home" USER="$user" LOGNAME="$user" SHELL=/bin/sh
             TMPDIR="$run/tmp" XDG_RUNTIME_DIR="$run/runtime"
             PATH="${path:-/usr/bin:/bin}" LANG="${LANG:-C.UTF-8}")
# The sanitizers' settings, googletest's, and what ctest gives the tests.
for name in $(compgen -e); do
  case $name in
    ASAN_OPTIONS|UBSAN_OPTIONS|LSAN_OPTIONS|GTEST_*|ZORVANE_*|CI) environment+=("$name=${!name}") ;;
  esac
done

cd "$run/home"
if [ "$(ulimit -S -n)" = unlimited ] || [ "$(ulimit -S -n)" -gt 1024 ]; then ulimit -S -n 1024; fi
listed=$("${as_user[@]}" env -i "${environment[@]}" "$program" "$@" --gtest_list_tests)
if ! grep -q '^  ' <<<"$listed"; then
  echo "as_user: no test of $(basename "$program") matches $*" >&2
  exit 1
fi
echo "as_user: running as $user (uid $uid, gid $gid), HOME $run/home"
status=0
"${as_user[@]}" env -i "${environment[@]}" "$program" "$@" || status=$?
exit "$status"
