#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets (preset fuzz: clang, libFuzzer, ASan, UBSan) and
# runs each for FUZZ_SECONDS (default 60) from its kept corpus (tests/fuzz/corpus/NAME).
# New inputs go to build/fuzz/corpus/NAME; FUZZ_MERGE=1 merges what adds coverage into
# the kept corpus. A crash stops the run: its input is in build/fuzz/crashes/NAME/,
# to be kept in tests/fuzz/crashes/NAME/ once fixed (the normal suite replays both).
# scripts/fuzz.sh [NAME...] runs only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(text dht11 calendar elf backup options gdb_packets live_control)

[[ -f build/fuzz/CMakeCache.txt ]] || cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzzers -j "$JOBS" >build/fuzz/build.log 2>&1 || { tail -40 build/fuzz/build.log; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for name in "${TARGETS[@]}"; do
  kept=$ROOT/tests/fuzz/corpus/$name
  work=$ROOT/build/fuzz/corpus/$name
  crashes=$ROOT/build/fuzz/crashes/$name
  mkdir -p "$kept" "$work" "$crashes"
  echo "== fuzz: $name for $FUZZ_SECONDS s"
  if ! build/fuzz/tests/fuzz/fuzz_"$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$kept" >"build/fuzz/$name.log" 2>&1; then
    tail -40 "build/fuzz/$name.log"
    echo "fuzz: $name FAILED; the input is in $crashes/"
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build/fuzz/$name.log" | tr '\n' ' '
  echo
  if [[ ${FUZZ_MERGE:-0} == 1 ]]; then
    build/fuzz/tests/fuzz/fuzz_"$name" -merge=1 "$kept" "$work" >"build/fuzz/$name.merge.log" 2>&1
    echo "fuzz: $name: kept corpus now $(ls "$kept" | wc -l) inputs"
  fi
done
exit $status
