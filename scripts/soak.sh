#!/usr/bin/env bash
# The reliability soak: the gate and the shim, each in a private namespace of its own, under load,
# faults and attacks for a bounded time; exit status 0 only when every invariant held.
#   scripts/soak.sh [--duration SECONDS] [--smoke] [--build-dir DIR] [--out DIR] [--report FILE]
#                   [--gate-skip A,B] [--shim-skip A,B]
# Default: a 600-second run on build/release (built first), results in build/release/soak,
# report in docs/reliability.md. --smoke: a 60-second run with modest load and no report.
# --gate-skip (fd-flood, conn-flood, memory, forged, big-output, and the tenant attacks after the
# waves: backlog, big-lines, unread-replies, at-budgets, reconnect-flood, attest-burst, hangup,
# idle) and --shim-skip (kill-shim, kill-tool, pair) leave attacks out, to see what else holds on
# a build that one of them breaks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
duration=600 smoke=0 build= out= report= gateargs=() shimargs=()
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --smoke) smoke=1; duration=60; shift ;;
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    --gate-skip) gateargs+=(--skip "$2"); shift 2 ;;
    --shim-skip) shimargs+=(--skip "$2"); shift 2 ;;
    *) echo "usage: scripts/soak.sh [--duration S] [--smoke] [--build-dir DIR] [--out DIR] [--report FILE]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "scripts/soak.sh: run as root (the soak uses namespaces and cgroups)" >&2; exit 1; }
if [ -z "$build" ]; then
  build=$root/build/release
  ZORV_JOBS=${ZORV_JOBS:-$(nproc)} scripts/build.sh release >/dev/null
  cmake --build "$build" -j "${ZORV_JOBS:-$(nproc)}" --target soak_gate soak_shim >/dev/null
fi
build=$(realpath "$build")
out=${out:-$build/soak}
((smoke)) || report=${report:-$root/docs/reliability.md}
rm -rf "$out" && mkdir -p "$out"

args=(--duration "$duration" --out "$out")
((smoke)) && args+=(--smoke)
nsrun=$root/tests/kit/bin/nsrun
echo "soak: ${duration}s, results in $out" >&2
"$nsrun" -- "$build/soak_gate" "${args[@]}" "${gateargs[@]}" >"$out/gate-driver.log" 2>&1 & gate=$!
"$nsrun" -- "$build/soak_shim" "${args[@]}" "${shimargs[@]}" >"$out/shim-driver.log" 2>&1 & shim=$!
status=0
wait $gate || status=1
wait $shim || status=1
# Violations, and the gate log lines the gate soak prints after each ("soak: | ").
grep -h "VIOLATION\|violations$\|^soak: | " "$out/gate-driver.log" "$out/shim-driver.log" | head -200 >&2 || true

if [ -n "$report" ]; then
  "$root/tests/soak/reliability_report.sh" "$out" "$report"
  echo "soak: report written to $report" >&2
fi
exit $status
