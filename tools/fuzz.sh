#!/bin/sh
# Runs one fuzz target of tests/fuzz for a number of executions or minutes,
# then prints the executions, the coverage reached and the crashes found.
#
#   tools/fuzz.sh TARGET (--runs N | --minutes M) [--seed S] [--jobs J]
#                 [--corpus DIR] [--build-dir DIR] [--no-report]
#
# TARGET is stub_handler, proxy_reply, parcel_reader, socket_session,
# slot_reader, shm_link or client_session. The fuzzer starts from the seeds in tests/fuzz/corpus/TARGET
# (never written to) and keeps what it finds in --corpus DIR (default: a new
# temporary directory). socket_session logs a line for every session it ends on a
# violation; that is the service at work, not a finding. With --jobs J,
# J fuzzers run side by side, each for N/J executions or the whole M minutes,
# with seeds S, S+1, ...
# Crashing inputs are saved as crash-*/leak-*/timeout-*/oom-* in the corpus
# directory's parent folder "artifacts"; each one is a bug to fix and then a
# seed to add. Exits 1 when anything crashed.
#
# Then it replays the final corpus (what the run kept and the seeds) in a
# build with clang's source coverage (DIR/coverage) and prints the functions
# of platform/src/socket and platform/src/shm that no input reached; the
# regions each function reached are in the corpus directory's parent folder,
# coverage.txt. That build costs about as much as the fuzzer's own the first
# time (it is kept, and rebuilt incrementally), the replay a few seconds (up
# to half a minute for socket_session, whose inputs wait as they say);
# --no-report skips both.
#
# Builds the fuzzers first (clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, and llvm-profdata and llvm-cov for the
# report; tools/ensure-deps.sh --fuzz installs them).
set -eu
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -eu/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

[ $# -ge 1 ] || usage
target=$1
shift
runs=""
minutes=""
seed=1
jobs=1
corpus=""
build=build-fuzz
report=yes
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --no-report) report=no; shift ;;
    *) usage ;;
  esac
done
[ -d "tests/fuzz/corpus/$target" ] || { echo "no such target: $target" >&2; exit 2; }
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
[ -n "$runs$minutes" ] && [ -z "$runs" -o -z "$minutes" ] || usage

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZELNFC_SANITIZE=address,undefined -DZELNFC_FUZZ=ON >/dev/null
# Quiet unless the build fails.
if ! cmake --build "$build" --target "${target}_fuzzer" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi
fuzzer=$build/tests/fuzz/${target}_fuzzer
seeds=$(pwd)/tests/fuzz/corpus/$target

[ -n "$corpus" ] || corpus=$(mktemp -d "${TMPDIR:-/tmp}/zelnfc-fuzz-$target.XXXXXX")/corpus
mkdir -p "$corpus"
corpus=$(cd "$corpus" && pwd)
artifacts=$(dirname "$corpus")/artifacts
mkdir -p "$artifacts"
logs=$(dirname "$corpus")/logs
rm -rf "$logs"
mkdir -p "$logs"

if [ -n "$runs" ]; then
  limit="-runs=$(( (runs + jobs - 1) / jobs ))"
else
  limit="-max_total_time=$(( minutes * 60 ))"
fi

# Crashes and leaks end a run with an artifact; the summary below reports
# them. Job k runs with seed+k, so that the jobs explore differently; they
# share the corpus directory and pick up each other's finds.
k=0
pids=""
while [ "$k" -lt "$jobs" ]; do
  (cd "$logs" && exec "$fuzzer" -seed=$((seed + k)) $limit -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"fuzz-$k.log" 2>&1) &
  pids="$pids $!"
  k=$((k + 1))
done
status=0
for pid in $pids; do
  wait "$pid" || status=$?
done

executions=$(cat "$logs"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
             awk '{s += $1} END {print s + 0}')
coverage=$(cat "$logs"/fuzz-*.log | sed -n 's/.*\(DONE\|pulse\|NEW\|REDUCE\|INITED\) *cov: \([0-9]*\) ft: \([0-9]*\).*/\2 \3/p' |
           sort -n | tail -1)
crashes=$(find "$artifacts" -maxdepth 1 -type f \
            \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)

# unreached: the functions of the socket transport and the shared memory
# that no input of the final corpus runs, from a replay of it with source
# coverage. A function never entered has every one of its regions missed.
unreached() {
  cov=$build/coverage
  flags="-fprofile-instr-generate -fcoverage-mapping"
  cmake -S . -B "$cov" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null || return 1
  if ! cmake --build "$cov" --target "${target}_replay" >"$cov/build.log" 2>&1; then
    cat "$cov/build.log" >&2
    return 1
  fi
  profiles=$(dirname "$corpus")/profiles
  rm -rf "$profiles"
  mkdir -p "$profiles"
  # A share of the files to each CPU, each replay a process of its own
  # (socket_session's with a service of its own); one that fails still
  # leaves the profiles of the others.
  (cd "$logs" && find "$corpus" "$seeds" -type f | sort |
     LLVM_PROFILE_FILE="$profiles/replay-%p.profraw" \
       xargs -P "$(nproc)" -n 100 "$cov/tests/fuzz/${target}_replay" >coverage-replay.log 2>&1) ||
    echo "the coverage replay failed; its log: $logs/coverage-replay.log" >&2
  set -- "$profiles"/*.profraw
  [ -e "$1" ] || return 1
  llvm-profdata-14 merge -sparse "$@" -o "$profiles/replay.profdata" || return 1
  top=$(pwd)
  set --
  for f in platform/src/socket/*.cpp platform/src/socket/*.h platform/src/shm/*.cpp \
           platform/src/shm/*.h; do
    set -- "$@" "$top/$f"
  done
  llvm-cov-14 report -show-functions -instr-profile="$profiles/replay.profdata" \
    "$cov/platform/libbinder_ndk.so" "$@" >"$(dirname "$corpus")/coverage.txt" || return 1
  # Lines "File '/path':" and then one per function: its mangled name,
  # regions, regions missed, ...
  awk -v top="$top/platform/src/" '
    /^File \x27/ { file = substr($2, 2, length($2) - 3); sub(top, "", file); next }
    $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ && $1 != "TOTAL" && file != "" {
      total++
      if ($2 > 0 && $2 == $3) { missed++; print file, $1 }
    }
    END { printf "%d %d\n", missed, total > "/dev/stderr" }' \
    "$(dirname "$corpus")/coverage.txt" 2>"$profiles/counts" >"$profiles/unreached"
  read -r missed total <"$profiles/counts"
  echo "unreached:  $missed of $total functions in platform/src/socket and platform/src/shm"
  # A target that never gets there: no list of everything.
  [ "$missed" -lt "$total" ] || return 0
  while read -r file name; do
    printf '  %-28s %s\n' "$file" "$(echo "$name" | c++filt)"
  done <"$profiles/unreached"
}

echo "target:     $target"
echo "executions: $executions"
echo "coverage:   ${coverage%% *} edges, ${coverage##* } features"
echo "corpus:     $(find "$corpus" -type f | wc -l) inputs in $corpus"
echo "crashes:    $crashes"
if [ "$report" = yes ]; then
  unreached || echo "unreached:  no report (the coverage replay could not run)" >&2
fi
if [ "$crashes" -gt 0 ]; then
  find "$artifacts" -maxdepth 1 -type f | sed 's/^/  /'
  grep -h -m1 -E 'ERROR|check failed' "$logs"/fuzz-*.log | sed 's/^/  /' || true
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the fuzzer failed (exit $status); logs in $logs" >&2
  exit 1
fi
