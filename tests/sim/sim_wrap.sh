#!/bin/sh
# Runs a simulated-camera program under umockdev-wrapper. The wrapper
# preloads its library, which AddressSanitizer must be told to accept.
# ThreadSanitizer gets the suppressions of tsan.supp.
case "${ASAN_OPTIONS:-}" in
  *verify_asan_link_order*) ;;
  "") ASAN_OPTIONS="verify_asan_link_order=0" ;;
  *) ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" ;;
esac
export ASAN_OPTIONS
# The adapter's direct memory channel is invisible to ThreadSanitizer.
here="$(cd "$(dirname "$0")" && pwd)"
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/tsan.supp"
export TSAN_OPTIONS
# A runtime that the shell cannot run with (ThreadSanitizer's, for the Python
# module's tests) is preloaded into the program only, first.
if [ -n "${ZELOX_PROGRAM_PRELOAD:-}" ]; then
  exec umockdev-wrapper sh -c 'export LD_PRELOAD="$0:$LD_PRELOAD"; exec "$@"' "$ZELOX_PROGRAM_PRELOAD" "$@"
fi
exec umockdev-wrapper "$@"
