#!/usr/bin/env bash
# Builds libzelox and runs every test: the format check of the C and C++
# sources (scripts/format.sh), the header reference (every exported function
# documented, doxygen without warnings), the normal build (unit, simulated camera, peer
# checks), the ASan+UBSan build, the ThreadSanitizer build of the threaded
# tests (C++ and the Python module's), and a short run of each fuzz target.
# Usage: scripts/test.sh            (everything)
#        ZELOX_SKIP="fuzz tsan" scripts/test.sh   (also: format, doxygen, asan)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-5}"
SKIP=" ${ZELOX_SKIP:-} "

bash scripts/deps.sh

PYOPT=(-DPython3_EXECUTABLE=/usr/bin/python3)
# Line tables only (-g1): enough for every backtrace the sanitizers and a
# debugger print here, and a third less compile time than full debug info.
OPT=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitizer build optimises lightly (-O1, as the sanitizers' own
# documentation advises): its tests run in about two thirds of the time.
DBG=(-DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1")
# umockdev-wrapper preloads its library; ASan must accept that.
export ASAN_OPTIONS="${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

step() { echo; echo "==== $* ===="; }

if [[ "$SKIP" != *" format "* ]]; then
  step "format check"
  bash scripts/format.sh --check
fi

if [[ "$SKIP" != *" doxygen "* ]]; then
  step "header reference (doxygen, warnings as errors)"
  /usr/bin/python3 scripts/check_header_docs.py build/doxygen
fi

step "release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELOX_WERROR=ON "${OPT[@]}" "${PYOPT[@]}"
cmake --build build -j "$JOBS"
step "release tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600

if [[ "$SKIP" != *" asan "* ]]; then
  step "ASan+UBSan build"
  # Programs linked without PIE start in half the time under the sanitizer
  # (no million relocations to apply): most of its tests are short programs.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELOX_SANITIZE=ON \
    -DZELOX_BENCH=OFF -DZELOX_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-no-pie "${DBG[@]}" "${PYOPT[@]}"
  cmake --build build-asan -j "$JOBS"
  step "ASan+UBSan tests"
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 900 -LE nosan
fi

if [[ "$SKIP" != *" tsan "* ]]; then
  step "ThreadSanitizer build"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELOX_TSAN=ON \
    -DZELOX_BENCH=OFF "${OPT[@]}" "${PYOPT[@]}"
  # Only the programs of the threaded tests, and the Python module with the
  # simulated camera's C library for the module's threaded tests.
  cmake --build build-tsan -j "$JOBS" --target unit_tests sim_tests _zelox zelox_sim_c
  step "ThreadSanitizer tests"
  TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$JOBS" \
    --timeout 900 -L tsan
fi

if [[ "$SKIP" != *" fuzz "* ]]; then
  step "fuzz build"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELOX_FUZZ=ON -DZELOX_TESTS=OFF -DZELOX_BENCH=OFF -DZELOX_PYTHON=OFF "${OPT[@]}" \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build build-fuzz -j "$JOBS"
  step "fuzz runs (${FUZZ_SECONDS}s each, $JOBS at a time)"
  shopt -s nullglob
  fuzz_one() { # target; its output goes to build-fuzz/<name>.log, its status to <name>.rc
    local f="$1" name corpus work args rc
    name="$(basename "$f")"
    corpus="fuzz/corpus/${name#fuzz_}"
    work="build-fuzz/corpus-${name}"
    mkdir -p "$work"
    args=("$work")
    [ -d "$corpus" ] && args+=("$corpus")
    "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "${args[@]}" > "build-fuzz/$name.log" 2>&1 && rc=0 || rc=$?
    echo "$rc" > "build-fuzz/$name.rc"
  }
  targets=()
  rm -f build-fuzz/*.rc
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    targets+=("$f")
    fuzz_one "$f" &
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  done
  wait
  for f in "${targets[@]}"; do
    name="$(basename "$f")"
    echo "-- $name"
    tail -n 12 "build-fuzz/$name.log"
    [ "$(cat "build-fuzz/$name.rc")" = 0 ] || { echo "fuzz target $name failed"; exit 1; }
  done
fi

echo
echo "ALL TESTS PASSED"
