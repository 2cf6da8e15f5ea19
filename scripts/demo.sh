#!/usr/bin/env bash
# Runs the SDK's demo on a fresh Debian 12 machine: installs what it needs,
# builds, and runs examples/zelox_demo against the simulated camera (under
# umockdev, no hardware), then the same steps with the Python module
# (examples/zelox_demo.py). Output files go to ./zelox_demo_out (or $1), the
# Python demo's to its subdirectory python/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(realpath -m "${1:-zelox_demo_out}")"
SECONDS_TO_CAPTURE="${2:-3}"
cd "$ROOT"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build --target zelox_demo _zelox zelox_sim_c -j "$(nproc)"
tests/sim/sim_wrap.sh build/examples/zelox_demo --simulated "$OUT" "$SECONDS_TO_CAPTURE"
echo
echo "---- the same with the Python module ----"
PYTHONPATH="$ROOT/build/python" ZELOX_SIM_LIB="$ROOT/build/tests/sim/libzelox_sim_c.so" \
  exec tests/sim/sim_wrap.sh /usr/bin/python3 examples/zelox_demo.py --simulated "$OUT/python" "$SECONDS_TO_CAPTURE"
