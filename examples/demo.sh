#!/bin/sh
# Two processes: starts the reference service zelnfc-service as a program of
# its own, with a private registry directory and a parameters file, runs the
# client zelnfc through every subcommand, then stops the service with SIGTERM
# and checks that it exited with 0. Every process writes a trace-event file
# (ZELNFC_TRACE=<dir>/trace makes trace.<pid>.json, which browser trace
# viewers open); the demo ends with `zelnfc trace-summary` of them all.
#
# With --keep DIR the trace files stay in DIR (made when missing), and the
# demo ends by writing there the merged trace (merged.json, for trace viewers)
# and the timeline page (view.html), saying where.
#
# Usage: examples/demo.sh [--keep DIR] [BUILD_DIR]   (default: build)
set -eu

keep=""
if [ "${1:-}" = "--keep" ]; then
  [ $# -ge 2 ] || { echo "demo: --keep needs a directory" >&2; exit 2; }
  keep=$2
  shift 2
fi
build=${1:-build}
service_bin="$build/tools/zelnfc-service"
cli_bin="$build/tools/zelnfc"
for bin in "$service_bin" "$cli_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build first: cmake -S . -B $build -G Ninja && cmake --build $build" >&2
    exit 1
  fi
done

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -9 "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The registry lives in a directory of its own, so the demo never meets
# another service of the same name.
# [guide:registry]
mkdir -m 700 "$work/registry"
ZELNFC_REGISTRY_DIR="$work/registry"
export ZELNFC_REGISTRY_DIR
# [/guide:registry]
traces=${keep:-$work/traces}
# [guide:trace]
mkdir -p "$traces"
ZELNFC_TRACE="$traces/trace"
export ZELNFC_TRACE
# [/guide:trace]

cat >"$work/params.conf" <<'EOF'
# Vendor parameters of the simulated controller.
nfc.clock=13.56MHz
nfc.power=high
ese.jcop_update_required=true
EOF

echo "== starting zelnfc-service"
"$service_bin" --params "$work/params.conf" &
service_pid=$!

# Waits until the service is registered (the client's --wait), and proves it
# answers.
"$cli_bin" --wait 10 version >/dev/null

# Prints the command line, then runs it with its messages in line.
step() {
  printf '$ zelnfc'
  for arg in "$@"; do
    case $arg in
      '' | *[!A-Za-z0-9._/:=-]*) printf " '%s'" "$arg" ;;
      *) printf ' %s' "$arg" ;;
    esac
  done
  printf '\n'
  "$cli_bin" "$@" 2>&1
}

echo "== every subcommand"
step get-vendor-param nfc.clock
step set-vendor-param nfc.mode reader
step get-vendor-param nfc.mode
step ioctl 0x01 0a0bff
step ioctl 0x02 ''
step ioctl 0x03 010203
step ioctl -7 cafe
step jcop-update-required
step ls-update-required
step set-ese-update-state JCOP_UPDATE_IN_PROGRESS
step set-ese-update-state JCOP_UPDATE_DONE
step jcop-update-required
step reset-ese 1
step set-transit-config 'region=eu;mode=fast'
step version
step hash
step dump

echo "== a service error: an unknown vendor parameter"
status=0
step get-vendor-param nfc.missing || status=$?
echo "exit code $status"
if [ "$status" -ne 4 ]; then
  echo "demo: expected exit code 4 for a service error" >&2
  exit 1
fi

echo "== stopping zelnfc-service with SIGTERM"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
echo "zelnfc-service exit code $status"
if [ "$status" -ne 0 ]; then
  echo "demo: zelnfc-service did not stop cleanly" >&2
  exit 1
fi

echo "== trace summary: every call, as the clients (out) and the service (in) saw it"
echo '$ zelnfc trace-summary traces/trace.*.json'
# [guide:trace-summary]
ZELNFC_TRACE= "$cli_bin" trace-summary "$traces"/trace.*.json
# [/guide:trace-summary]
if [ -n "$keep" ]; then
  echo "== the traces, merged and drawn"
  ZELNFC_TRACE= "$cli_bin" trace-merge "$keep/merged.json" "$traces"/trace.*.json
  ZELNFC_TRACE= "$cli_bin" trace-view "$keep/view.html" "$traces"/trace.*.json
  echo "kept in $keep: the trace files trace.<pid>.json, merged.json (open it in a trace viewer)"
  echo "and view.html (open it in a browser)"
fi
echo "== demo done"
