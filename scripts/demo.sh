#!/usr/bin/env bash
# Sets up, builds and runs the demo host:
#   bash scripts/demo.sh [castvault-demo options]
# Installs the Debian packages, builds the library, the AAC library, the demo
# and the verifier into build/, then runs build/bin/castvault-demo from the
# current folder, so its files land in ./out/ unless --out says otherwise.
# `bash scripts/demo.sh --help` lists the demo's options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CASTVAULT_BUILD_DIR:-$root/build}"  # another build folder if set

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTVAULT_BUILD_TOOLS=ON
cmake --build "$build" -j"$(nproc)" --target castvault castvault-demo castvault-verify AudioNimbus
exec "$build/bin/castvault-demo" "$@"
