#!/usr/bin/env bash
# The installed units pass systemd's own checks without a single complaint, against the
# installed daemon path, and keep the gate socket out of the runtime directory systemd wipes.
# usage: units_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
stage=$(mktemp -d); trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/root cmake --install "$build" --prefix /usr >/dev/null
units=$stage/root/usr/lib/systemd/system
for f in usr/sbin/zorv-config-gate usr/bin/zorv-oci-shim usr/lib/systemd/system/zorv-config-gate.socket \
         usr/lib/systemd/system/zorv-config-gate.service; do
  [ -e "$stage/root/$f" ] || fail "/$f not installed"
done

# verify checks that ExecStart names an executable: show it the staged daemon at its
# installed path, in a mount namespace of its own.
out=$(unshare --mount --propagation private -- bash -euc '
  stage=$1
  mount -n -t tmpfs zorv-units "$stage/ov" 2>/dev/null || { mkdir -p "$stage/ov"; mount -n -t tmpfs zorv-units "$stage/ov"; }
  mkdir "$stage/ov/upper" "$stage/ov/work"
  mount -n -t overlay zorv-usr-sbin -o "lowerdir=$stage/root/usr/sbin:/usr/sbin,upperdir=$stage/ov/upper,workdir=$stage/ov/work" /usr/sbin
  systemd-analyze verify "$stage/root/usr/lib/systemd/system/zorv-config-gate.socket" \
                         "$stage/root/usr/lib/systemd/system/zorv-config-gate.service" 2>&1
' units "$stage") || fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"

grep -qx 'ExecStart=/usr/sbin/zorv-config-gate' "$units/zorv-config-gate.service" || fail "ExecStart is not the installed daemon"
grep -qx 'RuntimeDirectory=zorv-config-gate' "$units/zorv-config-gate.service" || fail "no RuntimeDirectory for the internal leg"
listen=$(sed -n 's/^ListenStream=//p' "$units/zorv-config-gate.socket")
case $listen in
  /run/zorv-config-gate/*|"") fail "gate socket '$listen' is inside the runtime directory or missing" ;;
esac
grep -qx 'SocketMode=0666' "$units/zorv-config-gate.socket" || fail "container processes of any uid cannot connect"
echo "units: all checks passed"
