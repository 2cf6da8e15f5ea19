#!/usr/bin/env bash
# Formats the C and C++ sources with the project's .clang-format.
# Usage: scripts/format.sh            formats every file in place
#        scripts/format.sh --check    lists the files that are not formatted
#                                     and fails (scripts/test.sh runs this)
#        scripts/format.sh FILE...    formats the given files only
# Left alone: generated files (their generators write them, see
# docs/CONVENTIONS.md) and the public header, whose layout is kept as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"

DIRS=(src include python tests bench fuzz examples)
EXCLUDE=(
  src/algo/cmap/zq_palettes.cpp
  src/algo/phase/zq_phase_lut_data.cpp
  src/algo/filters/zq_median_net.h
  include/zelox.h
)

check=0
files=()
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  # Tracked and new (not ignored) files alike.
  while IFS= read -r f; do
    case "$f" in *.c | *.cpp | *.h) ;; *) continue ;; esac
    skip=0
    for x in "${EXCLUDE[@]}"; do [[ "$f" == "$x" ]] && skip=1; done
    [[ $skip -eq 0 && -f "$f" ]] && files+=("$f")
  done < <(git ls-files --cached --others --exclude-standard -- "${DIRS[@]}" | sort -u)
fi

if [[ $check -eq 0 ]]; then
  [[ ${#files[@]} -eq 0 ]] || "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  "$CLANG_FORMAT" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "not formatted (run scripts/format.sh ${bad[*]}):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format check: ${#files[@]} files formatted"
