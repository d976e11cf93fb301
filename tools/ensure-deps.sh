#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# Runs apt-get only if something is missing (as root, or through sudo).
set -eu

# groff-base and man-db: the tools' manual pages are rendered and read by the
# tests (tests/check_tool_docs.sh).
packages="cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config dpkg-dev file
  groff-base man-db"
# --fuzz: also clang 14 with its sanitizer and libFuzzer runtimes, for the
# fuzz targets under tests/fuzz (tools/fuzz.sh, .ci/run).
if [ "${1:-}" = "--fuzz" ]; then
  packages="$packages clang-14 libclang-rt-14-dev"
fi
# --memcheck: also valgrind, for tools/memcheck.sh.
if [ "${1:-}" = "--memcheck" ]; then
  packages="$packages valgrind"
fi
# --chromium: also Chromium, whose headless mode loads the page of
# `zelnfc trace-view` in tests/cli_test.cpp (the test skips without it).
if [ "${1:-}" = "--chromium" ]; then
  packages="$packages chromium"
fi
# --cross: also the builds for the devices' architectures
# (cmake/toolchains/): Debian's cross compilers for 64-bit ARM and 32-bit
# x86, qemu-user to run the 64-bit ARM programs, the 32-bit runtime that runs
# the 32-bit x86 ones natively, and GoogleTest's sources to build it for
# both. (Not g++-multilib: Debian does not let it stand beside any cross
# compiler.)
if [ "${1:-}" = "--cross" ]; then
  packages="$packages g++-aarch64-linux-gnu qemu-user g++-i686-linux-gnu libc6-i386 lib32stdc++6 lib32gcc-s1 googletest"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
