#!/usr/bin/env bash
# The example configuration tools keep the command lines and exit statuses the gate and the
# shim classify by, and the set tool tells the internal leg what it wrote.
# usage: tools_test.sh BUILD_DIR   (run inside tests/kit/bin/nsrun: it binds the internal leg)
set -euo pipefail
bin=$1/examples
tmp=$ZORV_TEST_TMP
fail() { echo "FAIL: $*" >&2; exit 1; }
export ZORV_EXAMPLE_STORE=$tmp/store
mkdir -p "$ZORV_EXAMPLE_STORE"
reset_store() { printf '{"A":"1","B":"2"}\n' > "$ZORV_EXAMPLE_STORE/app.json"; }
reset_store

# resolve: IDENTITY, wanted fields on stdin (or none) -> status and stdout
while IFS='|' read -r mode stdin identity want_status want_out; do
  args=(--schema-dir /opt/zorv-sdk/schema/modules)
  [ "$mode" = fields ] && args+=(--fields-stdin)
  set +e; out=$(printf '%s' "$stdin" | "$bin/zorv-config-resolve" "${args[@]}" "$identity" 2>/dev/null); status=$?; set -e
  [ "$status" = "$want_status" ] || fail "resolve $mode '$stdin' $identity: status $status, want $want_status"
  [ "$out" = "$want_out" ] || fail "resolve $mode '$stdin' $identity: printed '$out', want '$want_out'"
done <<'CASES'
all||app|0|{"A":"1","B":"2"}
fields||app|0|{"A":"1","B":"2"}
fields|null|app|0|{"A":"1","B":"2"}
fields|["B","Z"]|app|0|{"B":"2"}
fields|{"A":true}|app|0|{"A":"1"}
fields|[1]|app|6|
fields|"A"|app|6|
fields|[|app|6|
fields||nobody|6|
fields||../store/app|6|
fields||.app|6|
CASES

# A stand-in internal leg that records each message and answers like the gate.
mkdir -p /run/zorv-config-gate
python3 - "$tmp/leg.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind("/run/zorv-config-gate/internal.sock"); s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept(); line = c.makefile("rb").readline()
    open(sys.argv[1], "ab").write(line)
    c.sendall(b'{"noted":true}\n' if b"composition_failed" in line else b'{"written":0}\n'); c.close()
PY
leg=$!
trap 'kill $leg 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S /run/zorv-config-gate/internal.sock ] && break; sleep 0.1; done

# set: stdin, identity -> status, store afterwards, message on the internal leg
while IFS='|' read -r stdin identity want_status want_store want_msg; do
  reset_store; : > "$tmp/leg.log"
  set +e; printf '%s' "$stdin" | "$bin/zorv-config-set" --identity "$identity" --stdin-json \
    --schema-dir /opt/zorv-sdk/schema/modules >/dev/null 2>&1; status=$?; set -e
  [ "$status" = "$want_status" ] || fail "set '$stdin' $identity: status $status, want $want_status"
  store=$(cat "$ZORV_EXAMPLE_STORE/app.json")
  [ "$store" = "$want_store" ] || fail "set '$stdin' $identity: store '$store', want '$want_store'"
  msg=$(cat "$tmp/leg.log")
  [ "$msg" = "$want_msg" ] || fail "set '$stdin' $identity: told '$msg', want '$want_msg'"
done <<'CASES'
{"B":"x","C":"3"}|app|0|{"A":"1","B":"x","C":"3"}|{"deliver":"app","payload":{"B":"x","C":"3"}}
{"A":null}|app|0|{"B":"2"}|{"deliver":"app","payload":{"A":null}}
{}|app|0|{"A":"1","B":"2"}|{"composition_failed":{"writer":"app"}}
{"A":1}|app|1|{"A":"1","B":"2"}|
[]|app|1|{"A":"1","B":"2"}|
|app|1|{"A":"1","B":"2"}|
{"A":"x"}|nobody|1|{"A":"1","B":"2"}|
{"A":"x"}|../store/app|1|{"A":"1","B":"2"}|
CASES
[ ! -e "$ZORV_EXAMPLE_STORE/nobody.json" ] || fail "set created a store file for an unknown identity"

# Without a gate the write stands, and the tool says that nobody was told.
kill $leg; wait $leg 2>/dev/null || true; rm -f /run/zorv-config-gate/internal.sock
reset_store
err=$(printf '{"A":"9"}' | "$bin/zorv-config-set" --identity app --stdin-json --schema-dir /opt/zorv-sdk/schema/modules 2>&1 >/dev/null) ||
  fail "set without a gate did not exit 0"
grep -q '"A":"9"' "$ZORV_EXAMPLE_STORE/app.json" || fail "set without a gate did not write"
grep -q 'no consumer was told' <<<"$err" || fail "set without a gate did not say so: $err"
echo "example tools: all checks passed"
