#!/usr/bin/env bash
# Checks that every tracked C++ file (*.h, *.cpp) is formatted as .clang-format
# says, with clang-format-14 (other versions format some constructs
# differently). Prints the files that differ and exits 1 when any does.
#   scripts/format-check.sh          check
#   scripts/format-check.sh --fix    rewrite the files that differ in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/format-check.sh [--fix]" >&2; exit 2 ;;
esac

tool=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format-check: $tool not found (scripts/deps.sh installs it)" >&2
  exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
  # An unpacked source tree without git: every C++ file outside the builds.
  mapfile -t files < <(find . -path ./build -prune -o -path './build-*' -prune -o \
    -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
fi

differ=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue  # deleted in the work tree, not yet in the index
  if ! "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    differ+=("$f")
  fi
done

if [ ${#differ[@]} -eq 0 ]; then
  echo "format-check: ${#files[@]} files formatted as .clang-format says"
  exit 0
fi

if [ $fix -eq 1 ]; then
  "$tool" --style=file -i "${differ[@]}"
  printf 'format-check: reformatted %s\n' "${differ[@]}"
  exit 0
fi

echo "format-check: ${#differ[@]} of ${#files[@]} files differ from .clang-format:"
for f in "${differ[@]}"; do
  lines=$("$tool" --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
  printf '  %s (%s changed lines)\n' "$f" "$lines"
done
echo "Fix them with: scripts/format-check.sh --fix"
echo "(or see one file's changes with: $tool --style=file FILE | diff -u FILE -)"
exit 1
