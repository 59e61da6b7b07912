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
exit $status
