#!/bin/sh
# Installs the build tree into a temporary prefix and uses it from there, as
# a user of the installed SDK would: the shared library with its SONAME,
# the public header and the pkg-config file for a C program, and the
# extension module imported from the prefix (and loading the prefix's
# libzelox, not the build tree's).
# usage: install_check.sh BUILD_DIR PYTHON
set -eu
build="$1"
py="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

pc="$(find "$prefix" -name zelox.pc)"
[ -n "$pc" ] || { echo "no zelox.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir="$(pkg-config --variable=libdir zelox)"
[ -f "$libdir/libzelox.so.1" ] && [ -L "$libdir/libzelox.so" ] || { echo "library not in $libdir"; exit 1; }
readelf -d "$libdir/libzelox.so.1" | grep -q 'SONAME.*\[libzelox\.so\.1\]' || { echo "no SONAME libzelox.so.1"; exit 1; }
[ "$(pkg-config --modversion zelox)" = "$(sed -n 's/^project(zelox VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" ]

cat > "$tmp/use.c" <<'C'
#include <zelox.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    const char *n = zelox_error_name(ZELOX_ERR_CAP_EOF);
    printf("%s\n", n);
    return strcmp(n, "ZELOX_ERR_CAP_EOF") != 0;
}
C
# shellcheck disable=SC2046
cc -std=c11 -o "$tmp/use" "$tmp/use.c" $(pkg-config --cflags --libs zelox)
LD_LIBRARY_PATH="$libdir" "$tmp/use"

mod="$(find "$prefix" -name '_zelox*.so')"
[ -n "$mod" ] || { echo "no _zelox installed"; exit 1; }
cd "$tmp"
env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$mod")" "$py" -c "
import _zelox, sys
assert _zelox.__file__.startswith('$prefix'), _zelox.__file__
libs = {l.split()[-1] for l in open('/proc/self/maps') if 'libzelox' in l}
assert libs and all(p.startswith('$prefix') for p in libs), libs
assert _zelox.error_name(_zelox.ZELOX_ERR_CAP_EOF) == b'ZELOX_ERR_CAP_EOF'
print('imported', _zelox.__file__)
"
