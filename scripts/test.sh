#!/usr/bin/env bash
# Installs what is missing, builds the release and asan presets, and runs every test on both.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "scripts/test.sh: run as root (tests use namespaces and cgroups)" >&2; exit 1; }
scripts/setup.sh
jobs=${ZORV_JOBS:-$(nproc)}
status=0
for preset in release asan; do
  echo "=== $preset: build"
  scripts/build.sh "$preset"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600 || status=1
done
# CMake's default generator (Unix Makefiles) makes no directory for a command's output, as
# Ninja does: configure and build what the install rules take, with it, once, and install that
# into a scratch root. Unoptimised (build type None), which takes less than half the time: the
# generator's rules are the same for every build type, and the release preset builds these
# sources optimised.
echo "=== default generator: configure, build and install the programs"
scratch=$(mktemp -d /tmp/zorv-make.XXXXXX)
if cmake -S . -B "$scratch/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=None >"$scratch/log" 2>&1 &&
   cmake --build "$scratch/build" -j "$jobs" --target zorv_installed >>"$scratch/log" 2>&1 &&
   DESTDIR="$scratch/root" cmake --install "$scratch/build" --prefix /usr >>"$scratch/log" 2>&1; then
  echo "default generator: built and installed"
else
  cat "$scratch/log" >&2
  echo "default generator: FAILED" >&2
  status=1
fi
rm -rf "$scratch"
# A one-minute smoke of the benchmark report on the release build: the report and every plot
# come out, written to a scratch directory, never over docs/.
echo "=== release: benchmark report (smoke)"
smoke=$(mktemp -d /tmp/zorv-bench-smoke.XXXXXX)
scripts/bench-report.sh --smoke --prebuilt build/release --out "$smoke" || status=1
rm -rf "$smoke"
# The gate's concurrency (streams, runner and its child runner, audience, internal leg) under
# ThreadSanitizer too.
echo "=== tsan: build (gate concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target gate_protocol_test gate_runner_test gate_stream_test gate_internal_leg_test gate_container_shares_test gate_quiet_test common_child_test
echo "=== tsan: test"
ctest --preset tsan -j "$jobs" --timeout 600 -L gate -E _NOT_BUILT || status=1
ctest --preset tsan -j "$jobs" --timeout 600 -R '^ChildTest\.' || status=1
exit $status
