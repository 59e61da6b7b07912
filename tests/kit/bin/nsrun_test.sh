#!/usr/bin/env bash
# The namespace runner: stubs are seen inside only, /run is private, runs don't see each other.
set -euo pipefail
nsrun=$(dirname "$0")/nsrun
stubs=$(mktemp -d); trap 'rm -rf "$stubs"' EXIT
name=zorv-nsrun-probe-$$
printf '#!/bin/sh\necho inside\n' > "$stubs/$name"; chmod +x "$stubs/$name"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$nsrun" -s "$stubs" -- "/usr/bin/$name")
[ "$out" = inside ] || fail "stub not seen at /usr/bin/$name inside: $out"
[ ! -e "/usr/bin/$name" ] || fail "stub visible on the host"

# Files written at fixed paths inside stay inside.
"$nsrun" -- sh -c "echo x > /usr/bin/$name.w && mkdir -p /run/zorv-config-gate && touch /var/run/zorv-config-gate/probe"
[ ! -e "/usr/bin/$name.w" ] || fail "write to /usr/bin leaked"
[ ! -e /run/zorv-config-gate/probe ] || fail "write to /run leaked"

# Two runs at once each have their own /run.
"$nsrun" -- sh -c 'echo a > /run/who; sleep 1; cat /run/who' > "$stubs/a" &
"$nsrun" -- sh -c 'sleep 0.3; [ ! -e /run/who ] && echo b > /run/who; sleep 1; cat /run/who' > "$stubs/b" &
wait
[ "$(cat "$stubs/a")" = a ] || fail "run a saw another /run"
[ "$(cat "$stubs/b")" = b ] || fail "run b saw another /run"

# The test's directory exists inside and is removed afterwards.
tmp=$("$nsrun" -- sh -c 'test -d "$ZORV_TEST_TMP" && echo "$ZORV_TEST_TMP"')
[ -n "$tmp" ] && [ ! -e "$tmp" ] || fail "temporary directory not provided or not removed"

# The exit status comes through.
set +e; "$nsrun" -- sh -c 'exit 7'; rc=$?; set -e
[ $rc = 7 ] || fail "exit status $rc, want 7"
echo "nsrun: all checks passed"
