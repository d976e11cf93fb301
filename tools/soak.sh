#!/bin/sh
# Soaks the single-process stress tests (ConcurrencyStress, tests/stress_test.cpp):
# runs them again and again for a number of minutes, under ThreadSanitizer
# by default, and prints the rounds run, the calls made and the failures.
#
#   tools/soak.sh [--minutes M] [--sanitize thread|address,undefined|none]
#                 [--build-dir DIR]
#
# Each round is one run of every ConcurrencyStress test; a failing round's
# output is kept in the build directory as soak-failure-<round>.log. Exits 1
# when any round failed.
set -eu
cd "$(dirname "$0")/.."

minutes=10
sanitize=thread
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --sanitize) sanitize=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    *) sed -n '2,/^set -eu/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
case $sanitize in
  none) flags=""; build=${build:-build-soak} ;;
  *) flags="-DZELNFC_SANITIZE=$sanitize"; build=${build:-build-soak-$(echo "$sanitize" | tr ',' '-')} ;;
esac

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
# Quiet unless the build fails.
if ! cmake --build "$build" --target stress_test >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

# ThreadSanitizer needs a fixed address-space layout (see .ci/run).
run="$build/tests/stress_test --gtest_filter=ConcurrencyStress.*"
[ "$sanitize" = thread ] && run="setarch $(uname -m) -R $run"

end=$(( $(date +%s) + minutes * 60 ))
rounds=0
failures=0
calls=0
while [ "$(date +%s)" -lt "$end" ]; do
  rounds=$((rounds + 1))
  if ! $run --gtest_output="xml:$build/soak-round.xml" >"$build/soak-round.log" 2>&1; then
    failures=$((failures + 1))
    cp "$build/soak-round.log" "$build/soak-failure-$rounds.log"
  fi
  # Each test records its call count as a property in the XML report.
  round_calls=$(sed -n 's/.*name="calls" value="\([0-9]*\)".*/\1/p' "$build/soak-round.xml" 2>/dev/null |
                awk '{s += $1} END {print s + 0}')
  calls=$((calls + round_calls))
done

echo "rounds:   $rounds"
echo "calls:    $calls"
echo "failures: $failures"
[ "$failures" -eq 0 ]
