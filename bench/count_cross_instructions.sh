#!/bin/sh
# Instructions the client executes per IZelNfc call across two processes,
# counted by callgrind in bench_zelnfc's CrossProcess/isJcopUpdateRequired:
#
#   bench/count_cross_instructions.sh [BUILD_DIR]     (default: build)
#
# bench_zelnfc starts its service as a copy of itself (fork and exec) before
# any benchmark runs; valgrind does not follow an exec (no
# --trace-children), so only the client runs under callgrind and the
# service answers at full speed. The figure is the inclusive cost of every
# call to AIBinder_transact in the client's output (the cost line after each
# `calls=` line that follows a `cfn=AIBinder_transact` line) divided by the
# number of those calls: the proxy's transaction, the request and reply
# parcels, the transport's send and receive, and the instructions the client
# spends waiting for the reply. A waiter on the shared-memory path spins a
# while before it sleeps, so unlike count_instructions.sh the figure moves a
# little from run to run (about 1% here); ZELNFC_SPIN=off takes the sleeping
# path instead, a different figure. The benchmark's raw ping-pong blocks do
# not go through AIBinder_transact and are not in it. Measure a Release or
# RelWithDebInfo build.
set -eu

build=${1:-build}
program="$build/bench/bench_zelnfc"
[ -x "$program" ] || { echo "no $program: build the target bench_zelnfc" >&2; exit 2; }
command -v valgrind >/dev/null ||
    { echo "valgrind is not installed (tools/ensure-deps.sh --memcheck installs it)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The client is valgrind's own process: its output file is named by the pid
# that $! gives.
valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$out/callgrind.out.%p" \
    "$program" --benchmark_filter='^CrossProcess/isJcopUpdateRequired' --benchmark_min_time=0.05 \
    >"$out/stdout" 2>"$out/stderr" &
client=$!
wait "$client" || { cat "$out/stderr" >&2; exit 1; }
profile="$out/callgrind.out.$client"
[ -s "$profile" ] || { echo "callgrind wrote no $profile" >&2; cat "$out/stderr" >&2; exit 1; }

# A `cfn=` line names the function of the call on the `calls=` line after
# it (cob= and cfi= lines may come between); the line after `calls=` holds
# the position and the inclusive cost of those calls.
# The waiter's spin is counted apart as well: how long the client spins
# moves with the machine's load, the rest of the call does not, so the
# figure outside the spin is the one to compare between two builds.
awk '
    /^cfn=/ {
        wanted = ($0 == "cfn=AIBinder_transact")
        spin = ($0 ~ /^cfn=binder_host::shm::Waiter::spin\(/)
        next
    }
    /^calls=/ {
        if (wanted) { split($1, field, "="); calls += field[2]; costNext = 1 }
        if (spin) spinNext = 1
        wanted = 0
        spin = 0
        next
    }
    costNext { cost += $2; costNext = 0 }
    spinNext { spinCost += $2; spinNext = 0 }
    END {
        if (calls == 0) { print "no call to AIBinder_transact in the client'"'"'s profile" > "/dev/stderr"; exit 1 }
        printf "%.0f instructions per cross-process call in the client (AIBinder_transact, inclusive), over %d calls\n", cost / calls, calls
        printf "  of which %.0f spinning for the reply (Waiter::spin) and %.0f outside the spin\n", spinCost / calls, (cost - spinCost) / calls
    }
' "$profile"
