#!/usr/bin/env bash
# Formats every C++ source and header of ours in place with clang-format (.clang-format).
#   scripts/format.sh           reformat them all
#   scripts/format.sh FILE...   reformat only these
#   scripts/format.sh --list    print the files, one a line (what `check.sh format` checks)
# Ours: the firmware (User/, Platform/) and the host side (vboard/, hostlib/, tools/, bench/,
# tests/), files in git or new and not ignored; not build/ and not the generated ASCII tables.
set -euo pipefail
cd "$(dirname "$0")/.."

FOLDERS=(User Platform vboard hostlib tools bench tests)
GENERATED=(User/font/ascii_tables.cpp)  # written by tools/fontgen

sources() {
  local patterns=()
  for folder in "${FOLDERS[@]}"; do patterns+=("$folder/*.cpp" "$folder/*.hpp" "$folder/*.h"); done
  git ls-files --cached --others --exclude-standard -- "${patterns[@]}" |
    grep -vxF -f <(printf '%s\n' "${GENERATED[@]}") | sort -u |
    while read -r f; do if [[ -f $f ]]; then echo "$f"; fi; done  # not those deleted, not yet committed
}

if [[ ${1:-} == --list ]]; then
  sources
  exit 0
fi
files=("$@")
((${#files[@]})) || mapfile -t files < <(sources)
clang-format -i --style=file "${files[@]}"
echo "format: ${#files[@]} files formatted"
