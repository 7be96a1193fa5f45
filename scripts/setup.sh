#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need.
# Idempotent: only what is missing is installed, so repeated runs cost a dpkg query.
set -euo pipefail

PACKAGES=(
  # firmware toolchain
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  # host build and tests
  cmake make ninja-build g++ pkg-config libgtest-dev
  # virtual board (Capstone decodes the code it times), the debugger that drives it (make
  # debug, the gdb tests), and its live view (HTTP server, JSON)
  libunicorn-dev libcapstone-dev libpng-dev gdb-multiarch libcpp-httplib-dev nlohmann-json3-dev
  # the live view's page test drives Debian's Chromium (playwright-core comes from npm)
  chromium
  # font data sources and the rasteriser for the large ASCII font
  unifont xfonts-base fonts-dejavu-core libfreetype-dev
  # programming a real board
  openocd
  # the logic analyser's software that decodes --vcd traces (tests)
  sigrok-cli
  # testing on the board: scenario files (YAML), the Python module and its pytest plugin
  libyaml-cpp-dev pybind11-dev python3-pybind11 python3-dev python3-pytest
  # make check and make fuzz: the analysers, clang with libFuzzer and its sanitizers
  cppcheck clang-tidy clang libclang-rt-dev
)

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
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
