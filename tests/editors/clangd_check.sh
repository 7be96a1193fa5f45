#!/usr/bin/env bash
# clangd --check on each FILE (from the tree's root, with .clangd): fails on any
# diagnostic it reports.
set -uo pipefail
status=0
for file in "$@"; do
  out=$(timeout 600 clangd --check="$file" 2>&1)
  diagnostics=$(grep -E '^E\[[0-9:.]+\] \[' <<<"$out")
  if [[ -n $diagnostics ]] || ! grep -q 'All checks completed, 0 errors' <<<"$out"; then
    echo "clangd on $file:"
    echo "$diagnostics"
    tail -5 <<<"$out"
    status=1
  else
    echo "clangd: $file: no diagnostics"
  fi
done
exit $status
