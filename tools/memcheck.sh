#!/bin/sh
# Runs the cross-process tests under valgrind memcheck with --track-fds=yes,
# following the programs they start (the test services, the command-line
# client and the reference service), and prints for every process the memory
# errors, the bytes definitely lost and the descriptors left open at exit.
#
#   tools/memcheck.sh [--build-dir DIR] [--filter GTEST_FILTER] [TEST ...]
#
# TEST defaults to ipc_socket_test ipc_registry_test ipc_fault_test cli_test
# (ipc_stress_test is too slow under valgrind for CI; name it to run it). The build
# must be one without sanitizers (valgrind cannot run those): DIR (default
# build-memcheck) is configured as a Debug build when it has no cache yet,
# and used as it is otherwise (.ci/run passes the README's build). Logs, one
# per process, stay in DIR/memcheck/<test>/.
#
# Descriptors open at exit are listed with where they were opened, except
# those the process inherited and those its I/O thread and pool opened once
# for their whole life (two epoll sets, two eventfds and a timer, kept on
# purpose until the process ends). Some that remain are by design too: a
# service registered in the process keeps its socket and lock file until it
# stops its thread pool, and a short program that
# exits right after dropping its last remote binder can exit before the I/O
# thread has closed that session's sockets. A process that the tests end with
# SIGKILL (a service) leaves no leak or descriptor summary; its errors are
# still counted, as memcheck reports each one when it happens.
#
# Exits 1 when a test failed, or any process had a memory error or
# definitely lost bytes.
set -eu
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -eu/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

build=build-memcheck
filter=""
tests=""
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    -*) usage ;;
    *) tests="$tests $1"; shift ;;
  esac
done
[ -n "$tests" ] || tests="ipc_socket_test ipc_registry_test ipc_fault_test cli_test"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Quiet unless the build fails.
if ! cmake --build "$build" --target $tests >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

status=0
total_errors=0
total_lost=0
total_fds=0
total_processes=0
for test in $tests; do
  logs=$build/memcheck/$test
  rm -rf "$logs"
  mkdir -p "$logs"
  start=$(date +%s)
  # Forked children that do not exec (a test's own helpers) stay silent;
  # those that exec one of our programs get a log of their own.
  test_status=0
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --track-fds=yes --trace-children=yes \
    --trace-children-skip='/bin/*,/usr/bin/*,/usr/sbin/*' --child-silent-after-fork=yes \
    --num-callers=30 --log-file="$logs/%p.log" \
    "$build/tests/$test" ${filter:+--gtest_filter=$filter} >"$logs/output.txt" 2>&1 ||
    test_status=$?
  seconds=$(( $(date +%s) - start ))
  echo "== $test ($seconds s, exit $test_status)"
  [ "$test_status" -eq 0 ] || { status=1; tail -20 "$logs/output.txt" | sed 's/^/  /'; }

  for log in "$logs"/[0-9]*.log; do
    [ -f "$log" ] || continue
    # One line per process: program, errors, definitely lost bytes, open
    # descriptors that count, and those that do not.
    awk '
      /== Command: / { sub(/.*== Command: /, ""); program = $1 }
      /ERROR SUMMARY:/ { for (i = 1; i <= NF; i++) if ($i == "SUMMARY:") errors = $(i + 1) }
      /definitely lost:/ { for (i = 1; i <= NF; i++) if ($i == "lost:") { v = $(i + 1); gsub(",", "", v); lost = v } }
      /FILE DESCRIPTORS:/ { summary = 1 }
      /== Open (file descriptor|AF_UNIX socket|AF_INET)/ {
        flush(); open = 1; what = $0; sub(/.*== Open /, "", what); inherited = 0; lifelong = 0
      }
      open && /<inherited from parent>/ { inherited = 1 }
      open && /Process::Process/ { lifelong = 1 }
      open && /^==[0-9]+== $/ { flush() }
      function flush() {
        if (!open) return
        if (inherited) kept = kept " [inherited: " what "]"
        else if (lifelong) kept = kept " [event loop: " what "]"
        else { fds++; left = left "\\n    left open: " what }
        open = 0
      }
      END {
        flush()
        if (errors == "") errors = 0
        if (lost == "") lost = 0
        printf "%s|%s|%s|%d|%s|%s|%s\n", program, errors, lost, fds, summary ? "exit" : "killed", kept, left
      }' "$log"
  done >"$logs/summary.txt"

  while IFS='|' read -r program errors lost fds how kept left; do
    total_processes=$((total_processes + 1))
    total_errors=$((total_errors + errors))
    total_lost=$((total_lost + lost))
    total_fds=$((total_fds + fds))
    if [ "$how" = killed ]; then
      printf '  %-28s errors %s (killed: no leak or descriptor summary)\n' "${program##*/}" "$errors"
    else
      printf '  %-28s errors %s, definitely lost %s bytes, descriptors left open %s\n' \
        "${program##*/}" "$errors" "$lost" "$fds"
    fi
    [ -z "$left" ] || printf '%b\n' "${left#\\n}"
  done <"$logs/summary.txt"
  # The processes with findings, for reading their logs.
  grep -l -E 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$logs"/[0-9]*.log 2>/dev/null |
    sed 's/^/  see /' || true
done

echo "processes:        $total_processes"
echo "errors:           $total_errors"
echo "definitely lost:  $total_lost bytes"
echo "descriptors open at exit: $total_fds (listed above; inherited and the event loops' own not counted)"
[ "$total_errors" -eq 0 ] && [ "$total_lost" -eq 0 ] || status=1
exit "$status"
