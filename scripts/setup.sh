#!/usr/bin/env bash
# Installs the Debian packages that what you make needs, and only those.
#   scripts/setup.sh [WHAT...]   WHAT: run view test check fuzz debug flash (default: all),
#                                or the halves of run and view: run-host, run-firmware
# Idempotent: only what is missing is installed, so repeated runs cost a dpkg query.
set -euo pipefail

# The packages by what they are for. A new package goes on its group's line.
declare -A GROUP=(
  # the C++ headers, not the prebuilt C++ libraries (a 300 MB download): the images link none
  [toolchain]="gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev"
  [build]="cmake make ninja-build g++ pkg-config"
  # the host tree reads the images with the ARM objdump (the stack bound): a small package
  [armtools]="binutils-arm-none-eabi"
  # what the vboard program links: the core (Unicorn), the timing (Capstone decodes the
  # code it times), pictures, and the live view (HTTP server, JSON)
  [vboard]="libunicorn-dev libcapstone-dev libpng-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev"
  # the glyph image's source
  [fonts]="unifont"
  # the tests' framework, libFuzzer's input helper (the fuzz targets replay their corpora),
  # the board's Python module with its pytest plugin (scenario files need only yaml-cpp, above),
  # and fontgen's font sources and rasteriser (the committed ASCII tables; tested, not run by make run)
  [tests]="libgtest-dev libclang-rt-dev pybind11-dev python3-pybind11 python3-dev python3-pytest xfonts-base fonts-dejavu-core libfreetype-dev"
  # outside judges the tests ask: the debugger, a browser for the live view's page (playwright-core
  # comes from npm), sigrok's decoders for --vcd traces, clangd for the editors' set-up
  [judges]="gdb-multiarch chromium sigrok-cli clangd"
  # make check and make fuzz: the analysers (clang-format: the format stage and scripts/format.sh),
  # clang with libFuzzer and its sanitizers
  [analysers]="cppcheck clang-tidy clang-format"
  [fuzzing]="clang libclang-rt-dev"
  [debugger]="gdb-multiarch"
  # programming a real board
  [programmer]="openocd"
)

# What each make target uses.
declare -A NEEDS=(
  [run]="toolchain build armtools vboard fonts"
  [view]="toolchain build armtools vboard fonts"
  # make run installs the host side's packages (small) first, then builds the host side
  # while the ARM toolchain (most of the download) is installed, then builds the firmware
  [run-host]="build armtools vboard fonts"
  [run-firmware]="toolchain build"
  [test]="toolchain build armtools vboard fonts tests judges"
  [check]="toolchain build armtools vboard fonts tests judges analysers fuzzing"
  [fuzz]="toolchain build armtools vboard fonts tests fuzzing"
  [debug]="toolchain build armtools vboard fonts debugger"
  [flash]="toolchain build armtools vboard fonts programmer"
)

wanted=("$@")
((${#wanted[@]})) || wanted=("${!NEEDS[@]}")
PACKAGES=()
for what in "${wanted[@]}"; do
  [[ -n ${NEEDS[$what]:-} ]] || { echo "setup: unknown '$what' (one of: ${!NEEDS[*]})" >&2; exit 2; }
  for group in ${NEEDS[$what]}; do
    read -r -a packages <<<"${GROUP[$group]}"
    PACKAGES+=("${packages[@]}")
  done
done
mapfile -t PACKAGES < <(printf '%s\n' "${PACKAGES[@]}" | sort -u)

# one query for all: a query a package added a second to every make run
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  install() {
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      -o Dpkg::Options::=--force-unsafe-io "$@" >/dev/null
  }
  # unsafe-io: dpkg skips its fsync after every file it unpacks (a crash mid-install means
  # installing again, not a broken system file). The machine's package lists are tried
  # first: updating them costs 10 to 20 s, twice in make run (it installs in two halves).
  # Lists that are missing or too old for the mirror fail before anything is unpacked;
  # then they are updated and the install tried again.
  if ! install "${missing[@]}" 2>/dev/null; then
    $SUDO apt-get update -qq
    install "${missing[@]}"
  fi
fi
