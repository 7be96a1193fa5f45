#!/bin/sh
# Makes the golden first screens again: each image's screen on a new board, 1.4 s after
# power-on (the first reading is drawn, no pass after it has begun; kFirstPassSeconds).
# usage: update_golden.sh VBOARD FIRMWARE_DIR GOLDEN_DIR
set -eu
vboard=$1 firmware=$2 golden=$3
mkdir -p "$golden"
for image in Tessaly Brinmor; do
  name=$(echo "$image" | tr 'A-Z' 'a-z')
  "$vboard" "$firmware/$image.elf" --seconds 1.4 --battery-lost --console /dev/null \
    --screenshot "$golden/${name}_first_screen.png"
  echo "wrote $golden/${name}_first_screen.png"
done
