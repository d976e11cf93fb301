#!/bin/sh
# Copies of a 64 KiB ioctl's payload per call, client and service, on both
# paths (bench/count_copies.cpp says how they are counted):
#
#   bench/count_copies.sh [BUILD_DIR]     (default: build)
#
# The figures are counts, not times: they do not move from run to run.
set -eu

build=${1:-build}
program="$build/bench/count_copies"
counter="$build/bench/libzelnfc_copy_counter.so"
for file in "$program" "$counter"; do
  [ -e "$file" ] || { echo "no $file: build the targets count_copies and zelnfc_copy_counter" >&2; exit 2; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ZELNFC_COPY_COUNT_DIR=$out LD_PRELOAD=$(realpath "$counter") "$program"
