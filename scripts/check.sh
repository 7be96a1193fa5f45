#!/usr/bin/env bash
# `make check`: the checks beyond `make test`. Each stage prints its time; the first
# failing stage ends the run with a non-zero status.
#   reproducible  the firmware built twice, in two folders, gives the same bytes
#   sanitizers    the whole host test suite under AddressSanitizer and UBSan
#   cppcheck      firmware and host sources (.cppcheck: what is suppressed, and why)
#   clang-tidy    firmware and host sources (.clang-tidy: the checks)
#   format        every C++ source and header of ours as clang-format lays it out
#                 (.clang-format; scripts/format.sh puts it right)
#   unity         the vboard program as a fresh tree's `make run` builds it, in a few large
#                 units (VBOARD_UNITY): file-local names that clash inside one unit fail here
# scripts/check.sh [STAGE...] runs only those stages. JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
CHECK=$ROOT/build/check
STAGES=("$@")
((${#STAGES[@]})) || STAGES=(reproducible sanitizers cppcheck clang-tidy format unity)

# Sources that are ours: the firmware and the host programs (not the tests' scaffolding).
firmware_sources() { git ls-files 'Platform/*.cpp' 'User/*.cpp'; }
host_sources() { git ls-files 'vboard/*.cpp' 'hostlib/*.cpp' 'tools/*.cpp' 'bench/*.cpp' | grep -v '^vboard/testfw/'; }

# --------------------------------------------------------------- reproducible
# Two clean builds of the firmware from two copies of this tree in two folders, each
# built in its own build/firmware as the preset does (the Makefiles name sources by
# paths relative to the build folder, so the copies keep that layout).
reproducible() {
  local deliverables=(main.o Quillon.o)
  for image in Tessaly Brinmor GlyphLoader Bringup; do deliverables+=("$image.elf" "$image.bin" "$image.hex"); done
  rm -rf "$CHECK/repro"
  local glyphs=$ROOT/build/glyphs/gb2312_16x16.bin
  for copy in first second-folder; do
    local src=$CHECK/repro/$copy out=$CHECK/repro/$copy/build/firmware
    mkdir -p "$src"
    git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src"
    cmake -S "$src" -B "$out" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DFW_OUTPUT_DIR="$out" -DGLYPH_IMAGE="$glyphs" >/dev/null
    cmake --build "$out" -j "$JOBS" >"$out.log" 2>&1 || { cat "$out.log"; return 1; }
  done
  local differ=0
  for f in "${deliverables[@]}"; do
    if ! cmp -s "$CHECK/repro/first/build/firmware/$f" "$CHECK/repro/second-folder/build/firmware/$f"; then
      echo "check: $f differs between two builds in two folders"
      differ=1
    fi
  done
  ((differ == 0)) && echo "check: ${#deliverables[@]} firmware deliverables byte-identical across two folders"
  return $differ
}

# --------------------------------------------------------------- sanitizers
# -O1 -g1 (the preset): the build costs half the CPU of -O2 -g and a report still names
# files and lines; _GLIBCXX_ASSERTIONS adds the library's bounds checks, which ASan cannot
# see inside a vector's capacity.
sanitizers() {
  cmake --preset host-asan >/dev/null  # every time: a changed preset reaches an old build folder
  cmake --build --preset host-asan -j "$JOBS" >"$CHECK/host-asan-build.log" 2>&1 ||
    { tail -50 "$CHECK/host-asan-build.log"; return 1; }
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --preset host-asan -j "$JOBS"
}

# --------------------------------------------------------------- cppcheck
cppcheck_stage() {
  mkdir -p "$CHECK/cppcheck-fw" "$CHECK/cppcheck-host"
  local common=(--quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ -j "$JOBS"
                --enable=warning,performance,portability --suppressions-list=.cppcheck
                --template='{file}:{line}: {severity} [{id}] {message}')
  # firmware: the ARM tree's include paths (and the glyph loader's); host: its compile database
  local fw_includes=()
  while read -r dir; do fw_includes+=(-I "$dir"); done < <(grep -v '^#' cmake/firmware_include_dirs.txt)
  cppcheck "${common[@]}" --cppcheck-build-dir="$CHECK/cppcheck-fw" --platform=arm32-wchar_t4 \
    "${fw_includes[@]}" -I User/GlyphLoader $(firmware_sources)
  cppcheck "${common[@]}" --cppcheck-build-dir="$CHECK/cppcheck-host" --platform=unix64 \
    -I vboard -I hostlib -I tools/fontgen -I tools/glyphimage -I tools/stackbound -I bench -I User/font \
    -D VBOARD_GLYPH_IMAGE='"x"' $(host_sources)
}

# --------------------------------------------------------------- clang-tidy
clang_tidy() {
  # The ARM compile database with what clang does not know taken out, and the cross
  # compiler's own include folders made explicit.
  mkdir -p "$CHECK/tidy-fw"
  sed -e 's/ -fcallgraph-info=su//g' build/firmware/compile_commands.json >"$CHECK/tidy-fw/compile_commands.json"
  local arm_includes=()
  while read -r dir; do arm_includes+=("-extra-arg=-isystem$dir"); done < <(
    arm-none-eabi-g++ -xc++ -E -v /dev/null 2>&1 | sed -n '/#include <...> search starts here/,/End of search/p' |
      grep '^ /' | sed 's/^ //')
  local fw=() host=()
  mapfile -t fw < <(firmware_sources | grep -v -e '^User/font/ascii_tables.cpp')  # generated tables
  mapfile -t host < <(host_sources)
  run-clang-tidy -quiet -j "$JOBS" -p "$CHECK/tidy-fw" "${arm_includes[@]}" "${fw[@]/#/$ROOT/}" \
    >"$CHECK/tidy-fw.log" 2>&1 || { grep -E 'error|warning' "$CHECK/tidy-fw.log" | grep -v '^[0-9]* warnings' || true; return 1; }
  # the host database without the precompiled header (GCC's, which clang cannot read; and
  # each source must stand on its own includes)
  mkdir -p "$CHECK/tidy-host"
  sed -e 's/ -Winvalid-pch -include [^ ]*cmake_pch.hxx//g' build/host/compile_commands.json \
    >"$CHECK/tidy-host/compile_commands.json"
  run-clang-tidy -quiet -j "$JOBS" -p "$CHECK/tidy-host" "${host[@]/#/$ROOT/}" \
    >"$CHECK/tidy-host.log" 2>&1 || { grep -E 'error|warning' "$CHECK/tidy-host.log" | grep -v '^[0-9]* warnings' || true; return 1; }
  echo "check: clang-tidy: no findings in ${#fw[@]} firmware and ${#host[@]} host files"
}

# --------------------------------------------------------------- format
format_stage() {
  local files=() unformatted=()
  mapfile -t files < <(scripts/format.sh --list)
  if ! clang-format --dry-run -Werror --style=file "${files[@]}" 2>"$CHECK/format.log"; then
    mapfile -t unformatted < <(grep -oE '^[^ :]+:[0-9]+:[0-9]+: error' "$CHECK/format.log" | cut -d: -f1 | uniq)
    echo "check: ${#unformatted[@]} of ${#files[@]} C++ files not as clang-format lays them out" \
      "(each place: $CHECK/format.log; scripts/format.sh [FILE...] puts them right):"
    printf '  %s\n' "${unformatted[@]}"
    return 1
  fi
  echo "check: ${#files[@]} C++ files as clang-format lays them out"
}

# --------------------------------------------------------------- unity
unity_stage() {
  cmake --preset host -B "$CHECK/unity" -DVBOARD_UNITY=ON >"$CHECK/unity.log" 2>&1 &&
    cmake --build "$CHECK/unity" --target vboard -j "$JOBS" >>"$CHECK/unity.log" 2>&1 ||
    { grep -E -A3 'error' "$CHECK/unity.log" | head -40; return 1; }
  echo "check: the vboard program builds in large units ($CHECK/unity)"
}

mkdir -p "$CHECK"
for stage in "${STAGES[@]}"; do
  start=$SECONDS
  echo "== check: $stage"
  case $stage in
    reproducible) reproducible ;;
    sanitizers) sanitizers ;;
    cppcheck) cppcheck_stage ;;
    clang-tidy) clang_tidy ;;
    format) format_stage ;;
    unity) unity_stage ;;
    *) echo "check: no stage $stage"; exit 2 ;;
  esac
  echo "== check: $stage passed in $((SECONDS - start)) s"
done
