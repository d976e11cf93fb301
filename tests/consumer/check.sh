#!/bin/sh
# Builds the consumer project beside this script and runs its two programs,
# four ways:
#   installed   `cmake --install` into a prefix, then the tree moved elsewhere
#               (so the CMake package must be relocatable), via find_package
#   pkg-config  both, compiled with `pkg-config --define-prefix --cflags
#               --libs` from the moved tree
#   subdir      through add_subdirectory() of the source tree
#   debian      `cpack -G DEB`, both packages unpacked with `dpkg-deb -x`;
#               the runtime package's binaries stripped, with their debug
#               information in the debug package under their build IDs
# Then it installs the three packages with dpkg (as root, or through sudo),
# builds the client with the system's pkg-config, runs the installed tools,
# and removes the packages with `dpkg -r`, which must leave nothing behind.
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

# sections <ELF file>: the names of its sections, one a line.
sections() {
  readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'
}

# build_id <ELF file>: its build ID, in hexadecimal.
build_id() {
  readelf -n "$1" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p'
}

# check_debug_package <unpacked packages> <unpacked debug package>
# <debug information expected>: every ELF file under the first is stripped
# and has a build ID, under which the debug package holds its debug file
# (with .debug_info in it when the third argument is 1).
check_debug_package() {
  checked=0
  for f in $(find "$1" -type f); do
    head -c 4 "$f" | grep -q 'ELF' || continue
    ! sections "$f" | grep -Eqx '\.symtab|\.debug_.*' || fail "$f is not stripped"
    id=$(build_id "$f")
    [ -n "$id" ] || fail "$f has no build ID"
    debug="$2/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
    [ -f "$debug" ] || fail "$f: no ${debug#"$2"} in the debug package"
    [ "$(build_id "$debug")" = "$id" ] || fail "$debug: not the build ID $id of $f"
    if [ "$3" = 1 ]; then
      sections "$debug" | grep -qx '\.debug_info' || fail "$debug: no debug information"
    fi
    checked=$((checked + 1))
  done
  [ "$checked" -gt 0 ] || fail "no programs or libraries in the packages"
}

# runpath <program>: its RUNPATH.
runpath() {
  readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'
}

# check_pkg_config_flags <flags> <prefix> <host library directory>: whole
# paths (no . or .. in them), each a directory under <prefix>, and a RUNPATH
# of the host platform's directory alone.
check_pkg_config_flags() {
  case " $1 " in
  */../* | */./* | *//*) fail "pkg-config gives paths that are not normalised: $1" ;;
  esac
  rpaths=""
  for flag in $1; do
    case $flag in
    -I* | -L*) dirs=${flag#-?} ;;
    -Wl,-rpath,*)
      dirs=$(echo "${flag#-Wl,-rpath,}" | tr : ' ')
      rpaths="$rpaths $dirs"
      ;;
    *) continue ;;
    esac
    for dir in $dirs; do
      case $dir in
      "$2"/*) [ -d "$dir" ] || fail "pkg-config's $flag: no directory $dir" ;;
      *) fail "pkg-config's $flag is not under $2" ;;
      esac
    done
  done
  [ "$rpaths" = " $3" ] ||
    fail "pkg-config's RUNPATH must be the host platform's directory alone, not:$rpaths"
}

# check_tool_docs <prefix>: when the build has the tools, their manual pages
# (which man reads without a warning) and zelnfc's bash completion.
check_tool_docs() {
  [ -x "$build/tools/zelnfc" ] || return 0
  for page in man1/zelnfc.1.gz man1/zelnfc-service.1.gz; do
    [ -f "$1/share/man/$page" ] || fail "no manual page $1/share/man/$page"
    warnings=$(MANWIDTH=80 man --warnings -l "$1/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$1/share/man/$page: $warnings"
  done
  grep -q '^complete -F _zelnfc zelnfc$' "$1/share/bash-completion/completions/zelnfc" ||
    fail "no bash completion of zelnfc in $1/share/bash-completion/completions"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
mv "$scratch/prefix" "$scratch/moved"
# The pkg-config files name the prefix installed to; pkg-config
# --define-prefix takes it from their place once the tree has moved.
if grep -rl --exclude='*.pc' "$scratch/prefix" "$scratch/moved"; then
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
check_tool_docs "$scratch/moved"
consumer installed -DCMAKE_PREFIX_PATH="$scratch/moved"

echo "-- consumer: pkg-config"
pcdir=$(dirname "$(find "$scratch/moved" -name zelnfc.pc)")
hostlibdir=$(dirname "$(find "$scratch/moved" -name libbinder_ndk.so)")
libdir=$(dirname "$library")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --define-prefix --cflags --libs zelnfc)
check_pkg_config_flags "$flags" "$scratch/moved" "$hostlibdir"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror "$here/client.cpp" -o "$scratch/pkg-config-client" $flags
[ "$(runpath "$scratch/pkg-config-client")" = "$hostlibdir" ] ||
  fail "RUNPATH of the client built with pkg-config: $(runpath "$scratch/pkg-config-client")"
# The library itself is found as any library of that prefix would be.
LD_LIBRARY_PATH="$libdir" "$scratch/pkg-config-client"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$tree/examples/mock_client_test.cpp" \
  -o "$scratch/pkg-config-client-test" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --define-prefix --cflags --libs zelnfc-mock) \
  $(pkg-config --cflags --libs gtest_main)
LD_LIBRARY_PATH="$libdir" "$scratch/pkg-config-client-test" --gtest_brief=1

consumer subdir -DZELNFC_SOURCE_DIR="$tree"

# The build tree's binaries keep their debug information (a build type
# without -g has none to keep, nor to put in the debug package).
build_library="$build/vendor.tavik.hardware.zelnfc-V1-ndk.so"
build_debug_info=$(sections "$build_library" | grep -cx '\.debug_info' || true)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/debs" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
[ "$(sections "$build_library" | grep -cx '\.debug_info' || true)" = "$build_debug_info" ] ||
  fail "cpack stripped $build_library"
runtime=$(ls "$scratch"/debs/*.deb | grep -v -e '-dev_' -e '-dbgsym_')
dev=$(ls "$scratch"/debs/*-dev_*.deb)
dbgsym=$(ls "$scratch"/debs/*-dbgsym_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
for deb in "$runtime" "$dev"; do
  dpkg-deb -f "$deb" Package | grep -Eqx '[a-z0-9][a-z0-9.+-]+' || fail "$deb: package name"
  dpkg-deb -x "$deb" "$scratch/unpacked"
done
dpkg-deb -f "$dev" Depends | grep -Fq "$(dpkg-deb -f "$runtime" Package) (= $version)" ||
  fail "the development package must depend on exactly its runtime package"
dpkg-deb -f "$runtime" Depends | grep -q 'libstdc++6' || fail "runtime package: C++ runtime dependency"
# The completion needs bash-completion to be loaded; the tools do not.
dpkg-deb -f "$runtime" Recommends | grep -Eq '(^|, )bash-completion(,|$)' ||
  fail "the runtime package must recommend bash-completion"
! dpkg-deb -f "$runtime" Depends | grep -q 'bash-completion' ||
  fail "the runtime package must recommend bash-completion, not depend on it"
dpkg-deb -f "$dbgsym" Depends | grep -Fqx "$(dpkg-deb -f "$runtime" Package) (= $version)" ||
  fail "the debug package must depend on exactly its runtime package"
dpkg-deb -x "$dbgsym" "$scratch/dbgsym"
dpkg -c "$runtime" | grep -q '/include/' && fail "headers in the runtime package"
dpkg -c "$dev" | grep -q '\.so$' && fail "libraries in the development package"
# No maintainer scripts (ldconfig runs through the trigger), and the
# runtime and development packages' documentation each in its own directory.
for deb in "$runtime" "$dev" "$dbgsym"; do
  package=$(dpkg-deb -f "$deb" Package)
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(^|/)(pre|post)(inst|rm)$' || true)
  [ -z "$scripts" ] || fail "$deb has maintainer scripts: $scripts"
  [ "$deb" != "$dbgsym" ] || continue
  for doc in README.md guide.md; do
    dpkg -c "$deb" | grep -q " \./usr/share/doc/$package/$doc\$" ||
      fail "$deb: no /usr/share/doc/$package/$doc"
  done
done
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "the runtime package must activate the ldconfig trigger"
check_debug_package "$scratch/unpacked" "$scratch/dbgsym" "$build_debug_info"
check_resolved "$scratch/unpacked"
check_tools "$scratch/unpacked/usr"
check_tool_docs "$scratch/unpacked/usr"
consumer debian -DCMAKE_PREFIX_PATH="$scratch/unpacked/usr"

# Installed and removed with dpkg. One check at a time on this machine; the
# packages must not be installed already, which this would replace.
if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
packages="$(dpkg-deb -f "$runtime" Package) $(dpkg-deb -f "$dev" Package) $(dpkg-deb -f "$dbgsym" Package)"
# package_state <package>: dpkg's two letters for it, empty when it knows
# nothing of it.
package_state() {
  dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | cut -c1-2 || true
}
exec 9>"${TMPDIR:-/tmp}/zelnfc-check-dpkg.lock"
flock 9
for package in $packages; do
  case $(package_state "$package") in
  "" | un) ;;
  *) fail "$package is installed (or left as config-files); remove it first: dpkg -P $package" ;;
  esac
done
echo "-- installed packages: dpkg -i"
remove_packages() {
  # shellcheck disable=SC2086
  $as_root dpkg -r $packages >"$scratch/dpkg-remove.log" 2>&1
}
trap remove_packages EXIT
$as_root dpkg -i "$runtime" "$dev" "$dbgsym" >"$scratch/dpkg-install.log" 2>&1 ||
  { cat "$scratch/dpkg-install.log"; fail "dpkg -i failed"; }
# The system's pkg-config, as a user of the packages runs it.
flags=$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR pkg-config --cflags --libs zelnfc)
system_hostlibdir=/usr/${hostlibdir#"$scratch/moved/"}
check_pkg_config_flags "$flags" /usr "$system_hostlibdir"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror "$here/client.cpp" -o "$scratch/system-client" $flags
[ "$(runpath "$scratch/system-client")" = "$system_hostlibdir" ] ||
  fail "RUNPATH of the client built with the packages: $(runpath "$scratch/system-client")"
env -u LD_LIBRARY_PATH "$scratch/system-client"
check_tools /usr
echo "-- installed packages: dpkg -r"
trap - EXIT
remove_packages || { cat "$scratch/dpkg-remove.log"; fail "dpkg -r failed"; }
for package in $packages; do
  state=$(package_state "$package")
  case $state in
  "" | un) ;;
  *) fail "dpkg -r left $package as '$state' (dpkg -l; rc: config-files, to be purged)" ;;
  esac
done
[ ! -e "/usr/${library#"$scratch/moved/"}" ] || fail "dpkg -r left the library"
