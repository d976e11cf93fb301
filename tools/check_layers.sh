#!/bin/sh
# Checks the layers of platform/src by their includes: prints each include
# that crosses a rule, with its file, its line and the rule, and exits 1 when
# there is one.
#
#   tools/check_layers.sh
#
# The layers, from the bottom (platform/README.md draws them): base/ (what
# every layer uses), shm/ (shared memory and waiting), hooks/ (the test
# hooks, the trace, the transaction size limit), the core (the files at the
# top of platform/src: binders, parcels, statuses) and the two transports,
# inprocess/ and socket/. The device-path build guards what lies above
# platform/ (src/ and the public headers).
set -eu
cd "$(dirname "$0")/../platform/src"

found=0
# cross FILES PATTERN WHY: reports every include in FILES whose header
# matches the extended regular expression PATTERN (from its start), and why
# it may not be there.
cross() {
  # shellcheck disable=SC2086
  hits=$(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($2)" $1 || true)
  [ -n "$hits" ] || return 0
  printf '%s\n' "$hits" | sed "s|^|platform/src/|; s|\$|\n    $3|"
  found=1
}

core='*.h *.cpp'
transports='socket/|inprocess/|shm/|binder_host/(inprocess_connection|socket_transport|binder_host)\.h'
above_shm='socket/|inprocess/|hooks/|(binder|parcel|status|handles|transport|remote_binders)\.h|android/|binder_host/'

# A helper that needs more than the system belongs higher up.
cross 'base/*' "shm/|$above_shm" \
  "base/ includes only base/ and the system: every layer uses it"
# Its fuzz target and its tests need no session, binder or parcel.
cross 'shm/*' "$above_shm" \
  "shm/ includes only shm/, base/ and the system: it knows nothing of sessions, binders or parcels"
# The core and both transports call them; they call back through nothing.
cross 'hooks/*' "(binder|parcel|status|handles|transport|remote_binders)\\.h|$transports" \
  "hooks/ includes only hooks/, base/ and the public headers: the core uses it, not the other way"
# A transport can change, or another come, without the core knowing.
cross "$core" "$transports" \
  "the core includes no transport: it reaches one only through transport.h"
cross 'inprocess/*' 'socket/|shm/|binder_host/(socket_transport|binder_host)\.h' \
  "the in-process transport includes nothing of the socket transport or of shared memory"
cross 'socket/*' 'inprocess/|binder_host/(inprocess_connection|binder_host)\.h' \
  "the socket transport includes nothing of the in-process transport"

exit "$found"
