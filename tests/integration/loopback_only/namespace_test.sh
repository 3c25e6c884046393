#!/bin/sh
# Inside scripts/loopback-only: host names resolve only through 127.0.0.1, /tmp/.X11-unix is a
# folder of the namespace's own (what is made there is not seen outside), the command's exit
# status comes back, and a normal user keeps its identity without any capability.
#   namespace_test.sh PATH/TO/loopback-only
set -eu
wrapper="$1"
unset TALVEX_LOOPBACK_ONLY  # a fresh namespace even when the test runs inside one
fail() { echo "FAIL: $*" >&2; exit 1; }
marker="talvex-namespace-test-$$"

# Prints "<nameservers> <fstype of /tmp/.X11-unix> <uid> <effective capabilities>", and leaves a
# file in the display folder.
probe='printf "%s %s %s %s\n" "$(awk "/^nameserver/{print \$2}" /etc/resolv.conf | tr "\n" ,)" \
  "$(stat -f -c %T /tmp/.X11-unix)" "$(id -u)" "$(awk "/^CapEff/{print \$2}" /proc/self/status)"
  touch "/tmp/.X11-unix/$1"'

check_as() {  # check_as LABEL EXPECTED_UID [setpriv options...]
  label="$1" uid="$2"
  shift 2
  seen=$(setpriv "$@" -- "$wrapper" sh -c "$probe" sh "$marker") || fail "$label: the probe failed"
  set -- $seen
  [ "$1" = "127.0.0.1," ] || fail "$label: resolvers $1"
  [ "$2" = tmpfs ] || fail "$label: /tmp/.X11-unix is on $2, not a tmpfs"
  [ "$3" = "$uid" ] || fail "$label: runs as uid $3, not $uid"
  [ -e "/tmp/.X11-unix/$marker" ] && { rm -f "/tmp/.X11-unix/$marker"; fail "$label: the display folder is shared"; }
  echo "$label: $seen"
  capabilities="$4"
}

status=0
"$wrapper" sh -c 'exit 7' || status=$?
[ "$status" = 7 ] || fail "exit status $status, not 7"

check_as "as $(id -un)" "$(id -u)" --reuid="$(id -u)"
if [ "$(id -u)" -eq 0 ]; then
  # A copy nobody can reach wherever the work tree is (the script re-runs itself by its own path).
  copy="$(mktemp -d)"
  trap 'rm -rf "$copy"' EXIT
  cp "$wrapper" "$copy/loopback-only"
  chmod 0755 "$copy" "$copy/loopback-only"
  wrapper="$copy/loopback-only"
  if setpriv --reuid=65534 --regid=65534 --clear-groups -- unshare --user --map-current-user true 2>/dev/null; then
    check_as "as nobody" 65534 --reuid=65534 --regid=65534 --clear-groups
    [ "$capabilities" = 0000000000000000 ] || fail "a normal user's command holds capabilities $capabilities"
  else
    echo "as nobody: skipped, this kernel gives a normal user no user namespace"
  fi
fi
echo "PASS"
