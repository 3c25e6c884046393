#!/bin/sh
# Runs the updater's read-only installation test in a private mount namespace, with a folder that
# holds an "installed launcher" mounted read-only: the case root cannot write through either.
#   read_only_install.sh UPDATER_STACK_TEST
set -eu
test_binary=$1
folder=$(mktemp -d /tmp/talvex-read-only-XXXXXX)
trap 'rm -rf "$folder"' EXIT
printf '\177ELFinstalled by the package manager' > "$folder/talvex-launcher"
chmod 0755 "$folder/talvex-launcher"
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "cannot make a private mount namespace here; the read-only installation case is skipped"
  exit 77
fi
unshare -m --propagation private sh -c '
  mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1" &&
  TALVEX_READ_ONLY_INSTALL="$1" "$2" --gtest_filter="*AReadOnlyInstallationIsLeftToThePackageManager"' \
  sh "$folder" "$test_binary"
