#!/usr/bin/env bash
# Runs the SDK's demo on a fresh Debian 12 machine: installs what it needs,
# builds, and runs examples/zelox_demo against the simulated camera (under
# umockdev, no hardware). Output files go to ./zelox_demo_out (or $1).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(realpath -m "${1:-zelox_demo_out}")"
SECONDS_TO_CAPTURE="${2:-3}"
cd "$ROOT"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build --target zelox_demo -j "$(nproc)"
exec tests/sim/sim_wrap.sh build/examples/zelox_demo --simulated "$OUT" "$SECONDS_TO_CAPTURE"
