#!/bin/sh
# Instructions per IZelNfc call over the in-process connection (client proxy
# to stub in the same process), counted by callgrind:
#
#   bench/count_instructions.sh [BUILD_DIR [CALLS]]     (defaults: build, 10000)
#
# Counts, per call, every instruction executed between the entry of the
# proxy's method and its return, averaged over CALLS calls after a warm-up:
# the request and reply parcels, the status, the transaction through the
# in-process connection, the stub's dispatch, the service method's trivial
# body, and the heap work of all of them. Nothing of the library's is
# subtracted; the loop around the calls adds two or three instructions per
# call. Two figures: isJcopUpdateRequired, and getVendorParam with a
# 32-character key answered with the same 32 characters.
#
# The counts are the same from run to run for the same binary: one thread,
# no timing, and collection only inside the loops (client requests in
# count_instructions.cpp). Measure a Release build.
set -eu

build=${1:-build}
calls=${2:-10000}
program="$build/bench/count_instructions"
[ -x "$program" ] || { echo "no $program: build the target count_instructions" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$out/callgrind.out" \
    "$program" "$calls" >"$out/stdout" 2>"$out/stderr" || {
    cat "$out/stderr" >&2
    exit 1
}

# Each dump names its phase in a "desc: Trigger: Client Request: NAME" line
# and holds its total in "totals:" (or "summary:").
for dump in "$out"/callgrind.out.*; do
    awk -v calls="$calls" '
        /^desc: Trigger: Client Request:/ { name = $NF }
        /^(totals|summary):/ { total = $2 }
        END { if (name != "" && total != "") printf "%-22s %8.0f instructions per call\n", name, total / calls }
    ' "$dump"
done | sort
