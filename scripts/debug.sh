#!/usr/bin/env bash
# make debug: IMAGE on the virtual board, halted at its reset vector, with gdb-multiarch
# attached over --gdb on a free port. The board's console goes to a file (it would mix
# with gdb's prompt); the board runs in its own session so gdb's Ctrl-C reaches gdb only.
#   usage: scripts/debug.sh IMAGE [vboard options...]
set -euo pipefail

image=${1:?usage: scripts/debug.sh IMAGE [vboard options...]}
shift
elf=build/firmware/$image.elf
out=build/debug
mkdir -p "$out"
log=$out/$image-vboard.txt
console=$out/$image-console.txt

setsid build/host/vboard "$elf" --gdb 0 --seconds "${DEBUG_SECONDS:-86400}" --console "$console" "$@" >"$log" 2>&1 &
board=$!
trap 'kill "$board" 2>/dev/null || true; wait "$board" 2>/dev/null || true' EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*waiting for GDB on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [[ -n $port ]] && break
  kill -0 "$board" 2>/dev/null || { cat "$log" >&2; exit 2; }
  sleep 0.1
done
[[ -n $port ]] || { echo "debug: the board did not listen" >&2; cat "$log" >&2; exit 2; }

echo "debug: $elf on the virtual board, GDB server on 127.0.0.1:$port"
echo "debug: the board's messages in $log, its console in $console"
# the panel texts are GBK: print shows them as the panel does
gdb-multiarch -q "$elf" -ex "set target-charset GBK" -ex "target remote :$port"
