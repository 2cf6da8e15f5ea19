#!/bin/sh
# Runs a simulated-camera program under umockdev-wrapper. The wrapper
# preloads its library, which AddressSanitizer must be told to accept.
case "${ASAN_OPTIONS:-}" in
  *verify_asan_link_order*) ;;
  "") ASAN_OPTIONS="verify_asan_link_order=0" ;;
  *) ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" ;;
esac
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
