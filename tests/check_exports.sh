#!/bin/sh
# Fails when the interface library exports anything but its interface
# namespace (members, vtables, type information, thunks), the guard of the
# shared hash, and the linker's own symbols; and when an export the
# interface needs is missing.
# Usage: check_exports.sh <library>
set -eu
lib=$1
ns='aidl::vendor::tavik::hardware::zelnfc::'

# Names only: drop the address and the symbol type.
names=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')
if [ -z "$names" ]; then
  echo "no exported symbols read from $lib" >&2
  exit 1
fi

unexpected=$(printf '%s\n' "$names" | grep -v -E \
  -e "^$ns" \
  -e "^(vtable|typeinfo|typeinfo name) for $ns" \
  -e "^(non-virtual |virtual )?thunk to $ns" \
  -e "^guard variable for ${ns}IZelNfc::hash(\[abi:cxx11\])?\$" \
  -e '^(_init|_fini|__bss_start|_edata|_end)$' || true)

status=0
if [ -n "$unexpected" ]; then
  echo "exported outside the interface:" >&2
  printf '%s\n' "$unexpected" | sed 's/^/  /' >&2
  status=1
fi

for required in \
  "${ns}IZelNfc::descriptor" \
  "${ns}IZelNfc::hash" \
  "guard variable for ${ns}IZelNfc::hash" \
  "${ns}IZelNfc::fromBinder(" \
  "${ns}IZelNfc::setDefaultImpl(" \
  "vtable for ${ns}BnZelNfc" \
  "vtable for ${ns}BpZelNfc" \
  "typeinfo for ${ns}IZelNfc"; do
  if ! printf '%s\n' "$names" | grep -q -F -e "$required"; then
    echo "missing export: $required" >&2
    status=1
  fi
done
exit $status
