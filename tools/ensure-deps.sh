#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# Runs apt-get only if something is missing (as root, or through sudo).
set -eu

# groff-base and man-db: the tools' manual pages are rendered and read by the
# tests (tests/check_tool_docs.sh).
base="cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config dpkg-dev file
  groff-base man-db"
# --fuzz: also clang 14 with its sanitizer and libFuzzer runtimes, for the
# fuzz targets under tests/fuzz (tools/fuzz.sh, .ci/run), and LLVM 14's
# llvm-profdata and llvm-cov, for the functions no input reached that
# tools/fuzz.sh prints after a run.
fuzz="clang-14 libclang-rt-14-dev llvm-14"
# --memcheck: also valgrind, for tools/memcheck.sh.
memcheck="valgrind"
# --chromium: also Chromium, whose headless mode loads the page of
# `zelnfc trace-view` in tests/cli_test.cpp (the tests skip without it).
chromium="chromium"
# --cross: also the builds for the devices' architectures
# (cmake/toolchains/): Debian's cross compilers for 64-bit ARM and 32-bit
# x86, qemu-user to run the 64-bit ARM programs, the 32-bit runtime that runs
# the 32-bit x86 ones natively, and GoogleTest's sources to build it for
# both. (Not g++-multilib: Debian does not let it stand beside any cross
# compiler.)
cross="g++-aarch64-linux-gnu qemu-user g++-i686-linux-gnu libc6-i386 lib32stdc++6 lib32gcc-s1 googletest"

# list <indent> <package>...: the packages, wrapped, each line indented by
# <indent> spaces, for the usage.
list() {
  indent=$(printf '%*s' "$1" '')
  shift
  echo "$@" | fold -s -w $((78 - ${#indent})) | sed "s/ *\$//; s/^/$indent/"
}

# The usage lists the variables above, so that it names the packages that
# are installed.
# shellcheck disable=SC2086
usage() {
  cat <<EOF
Usage: tools/ensure-deps.sh [--fuzz] [--memcheck] [--chromium] [--cross]
       tools/ensure-deps.sh --help

Installs the Debian packages that building and testing need, those that are
missing, with apt-get (through sudo when not root). Always:
$(list 2 $base)

Options, any of them together:
  --fuzz      also clang 14, its runtimes and LLVM's coverage tools, for
              tools/fuzz.sh:
$(list 14 $fuzz)
  --memcheck  also valgrind, for tools/memcheck.sh:
$(list 14 $memcheck)
  --chromium  also Chromium, for the trace view's tests (they skip without it):
$(list 14 $chromium)
  --cross     also the cross compilers, qemu-user and the 32-bit runtime, for
              the builds of cmake/toolchains/:
$(list 14 $cross)
  --help      print this and exit
EOF
}

packages=$base
for option in "$@"; do
  case $option in
  --fuzz) packages="$packages $fuzz" ;;
  --memcheck) packages="$packages $memcheck" ;;
  --chromium) packages="$packages $chromium" ;;
  --cross) packages="$packages $cross" ;;
  --help)
    usage
    exit 0
    ;;
  *)
    echo "ensure-deps.sh: unknown option $option" >&2
    usage >&2
    exit 2
    ;;
  esac
done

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
