#!/bin/sh
# Builds the consumer project beside this script and runs its two programs,
# four ways:
#   installed   `cmake --install` into a prefix, then the tree moved elsewhere
#               (so the package files must be relocatable), via find_package
#   pkg-config  both, compiled with `pkg-config --cflags --libs`
#   subdir      through add_subdirectory() of the source tree
#   debian      `cpack -G DEB`, both packages unpacked with `dpkg-deb -x`
# Usage: check.sh <configured and built build dir of this tree> <scratch dir>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)

fail() {
  echo "check.sh: $*" >&2
  exit 1
}

# consumer <name> <cmake arguments>...: configure, build, run.
consumer() {
  name=$1
  shift
  echo "-- consumer: $name"
  cmake -S "$here" -B "$scratch/$name" -G Ninja "$@" >"$scratch/$name.log" 2>&1 ||
    { cat "$scratch/$name.log"; fail "$name: configure failed"; }
  cmake --build "$scratch/$name" >>"$scratch/$name.log" 2>&1 ||
    { cat "$scratch/$name.log"; fail "$name: build failed"; }
  "$scratch/$name/nfc-client"
  "$scratch/$name/nfc-client-test" --gtest_brief=1
}

# check_resolved <dir>: fails on any ELF file under it whose libraries the loader
# cannot find without help from the environment.
check_resolved() {
  for f in $(find "$1" -type f \( -name '*.so' -o -perm -u+x \)); do
    head -c 4 "$f" | grep -q 'ELF' || continue
    if env -u LD_LIBRARY_PATH ldd "$f" | grep -q 'not found'; then
      env -u LD_LIBRARY_PATH ldd "$f" >&2
      fail "$f: libraries not found"
    fi
  done
}

# check_tools <prefix>: when the build has the tools, the installed service
# and client must run from <prefix>/bin and talk to each other.
check_tools() {
  [ -x "$build/tools/zelnfc-service" ] || return 0
  echo "-- installed tools: $1/bin"
  registry=$(mktemp -d "$scratch/registry.XXXXXX")
  ZELNFC_REGISTRY_DIR="$registry" "$1/bin/zelnfc-service" --instance check >"$registry.out" &
  service=$!
  version=$(ZELNFC_REGISTRY_DIR="$registry" "$1/bin/zelnfc" --instance check --wait 10 version) ||
    { kill "$service"; fail "$1/bin/zelnfc could not call $1/bin/zelnfc-service"; }
  kill -TERM "$service"
  wait "$service" || fail "$1/bin/zelnfc-service did not exit cleanly"
  [ "$version" = 1 ] || fail "interface version through the installed tools: $version"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
mv "$scratch/prefix" "$scratch/moved"
if grep -rl "$scratch/prefix" "$scratch/moved"; then
  fail "the files above hold the absolute install prefix"
fi
library=$(find "$scratch/moved" -name 'vendor.tavik.hardware.zelnfc-V1-ndk.so*')
[ "$(basename "$library")" = vendor.tavik.hardware.zelnfc-V1-ndk.so ] && [ ! -L "$library" ] ||
  fail "the library must install as one file under its exact name: $library"
readelf -d "$library" | grep -q 'SONAME.*\[vendor.tavik.hardware.zelnfc-V1-ndk.so\]' ||
  fail "SONAME of $library"
[ -z "$(find "$scratch/moved" -path '*/zelnfc-host/*' -prune -o -name 'libbinder_ndk*' -print)" ] ||
  fail "the host platform must stay under its own zelnfc-host directories"
check_resolved "$scratch/moved"
check_tools "$scratch/moved"
consumer installed -DCMAKE_PREFIX_PATH="$scratch/moved"

echo "-- consumer: pkg-config"
pcdir=$(dirname "$(find "$scratch/moved" -name zelnfc.pc)")
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$here/client.cpp" -o "$scratch/pkg-config-client" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zelnfc)
"$scratch/pkg-config-client"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$tree/examples/mock_client_test.cpp" \
  -o "$scratch/pkg-config-client-test" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zelnfc-mock gtest_main)
"$scratch/pkg-config-client-test" --gtest_brief=1

consumer subdir -DZELNFC_SOURCE_DIR="$tree"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
runtime=$(ls "$scratch"/debs/*.deb | grep -v -- '-dev_')
dev=$(ls "$scratch"/debs/*-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
for deb in "$runtime" "$dev"; do
  dpkg-deb -f "$deb" Package | grep -Eqx '[a-z0-9][a-z0-9.+-]+' || fail "$deb: package name"
  dpkg-deb -x "$deb" "$scratch/unpacked"
done
dpkg-deb -f "$dev" Depends | grep -Fq "$(dpkg-deb -f "$runtime" Package) (= $version)" ||
  fail "the development package must depend on exactly its runtime package"
dpkg-deb -f "$runtime" Depends | grep -q 'libstdc++6' || fail "runtime package: C++ runtime dependency"
dpkg -c "$runtime" | grep -q '/include/' && fail "headers in the runtime package"
dpkg -c "$dev" | grep -q '\.so$' && fail "libraries in the development package"
check_resolved "$scratch/unpacked"
check_tools "$scratch/unpacked/usr"
consumer debian -DCMAKE_PREFIX_PATH="$scratch/unpacked/usr"
