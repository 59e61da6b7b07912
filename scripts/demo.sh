#!/usr/bin/env bash
# Installs what is missing, builds, and shows the system's programs at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
echo "\$ zorv-config-gate   (without socket activation)"
build/release/zorv-config-gate || echo "(exit status $?)"
