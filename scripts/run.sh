#!/usr/bin/env bash
# Builds the program and starts it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${VEL_JOBS:-$(nproc)}" --target DezazudIvirar
exec "$build/app/DezazudIvirar" "$@"
