#!/usr/bin/env bash
# The README's commands for a host without systemd, run as written: the gate listens with the
# socket unit's mode, a process of another uid reaches it and is attested, and the same lines
# start it again after it has ended.
# usage: without_systemd_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# The first sh block of the README's "Without systemd" section.
block=$(awk '/^## /{on = ($0 == "## Without systemd")} on && /^```sh$/{grab=1; next} grab && /^```$/{exit} grab' "$src/README.md")
[ -n "$block" ] || fail "the README has no commands under \"Without systemd\""
grep -q 'systemd-socket-activate -l /run/zorv-config/gate.sock' <<<"$block" || fail "the README's commands do not activate the gate socket: $block"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/sbin" && cp "$build/zorv-config-gate" "$tmp/sbin/"
printf '%s\n' "$block" > "$tmp/start.sh"

# Its own pid namespace ends every process the commands leave running; /run and /var/log are
# fresh, and /usr/sbin shows the built gate at its installed path.
unshare --mount --propagation private --pid --fork --mount-proc -- bash -euo pipefail -c '
  tmp=$1 probe=$2
  fail() { echo "FAIL: $*" >&2; exit 1; }
  mount -n -t tmpfs -o mode=0755 zorv-run /run
  mount -n -t tmpfs zorv-log /var/log
  mkdir "$tmp/ov" && mount -n -t tmpfs zorv-ov "$tmp/ov" && mkdir "$tmp/ov/upper" "$tmp/ov/work"
  mount -n -t overlay zorv-usr-sbin -o "lowerdir=$tmp/sbin:/usr/sbin,upperdir=$tmp/ov/upper,workdir=$tmp/ov/work" /usr/sbin
  gate_pid() {
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/sbin/zorv-config-gate ] && { echo "${p#/proc/}"; return; }
    done
  }
  for round in 1 2; do
    sh -e "$tmp/start.sh"
    [ "$(stat -c %a /run/zorv-config/gate.sock)" = 666 ] || fail "round $round: gate socket mode $(stat -c %a /run/zorv-config/gate.sock)"
    [ "$(stat -c %a /run/zorv-config)" = 755 ] || fail "round $round: socket directory mode $(stat -c %a /run/zorv-config)"
    # A host process of another uid connects and is turned away by the gate itself.
    setpriv --reuid 65534 --regid 65534 --clear-groups "$probe" /run/zorv-config/gate.sock >/dev/null ||
      fail "round $round: uid 65534 cannot connect"
    for _ in $(seq 100); do
      grep -q "no identity attested (refused): peer pid [0-9]* uid 65534 is not a container process" /var/log/zorv-config-gate.log && break
      sleep 0.1
    done
    grep -q "uid 65534 is not a container process" /var/log/zorv-config-gate.log ||
      fail "round $round: the gate did not attest the peer: $(cat /var/log/zorv-config-gate.log)"
    [ -S /run/zorv-config-gate/internal.sock ] || fail "round $round: no internal leg"
    # The gate ends; its internal.sock stays behind for the next round to clear.
    pid=$(gate_pid)
    [ -n "$pid" ] || fail "round $round: no gate process"
    kill "$pid"
    # Ended once gone or a zombie: its parent, the shell of the commands, is gone too.
    while [ -e "/proc/$pid" ] && ! grep -q "^State:.Z" "/proc/$pid/status" 2>/dev/null; do sleep 0.1; done
    : > /var/log/zorv-config-gate.log
  done
' without-systemd "$tmp" "$build/e2e/e2e_unix_probe" || fail "the README's commands did not start a working gate"
echo "without systemd: all checks passed"
