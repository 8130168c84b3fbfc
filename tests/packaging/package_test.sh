#!/usr/bin/env bash
# The Debian packages as a station gets them: made by scripts/package.sh from a clean export of
# the tree (which also checks them with lintian), their control data, their files, and the
# packages unpacked with dpkg -x into an empty folder and used from there alone: its tamsel-cli
# programs the module of the simulated bench that its own tamsel-sim serves, its window starts
# on the offscreen platform, and a C program builds against its libtesslink through the
# pkg-config file. Nothing of the build folder and no LD_LIBRARY_PATH is involved. The .deb
# files are left in <packages folder> for the install test.
#
# Usage: package_test.sh <source folder> <version> <packages folder>
set -euo pipefail
# shellcheck source=../shell_helpers.sh
source "$(dirname "$0")/../shell_helpers.sh"
source_dir=$1
version=$2
packages=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-package-XXXXXX")
running=()
cleanup() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH

echo "== a clean export of the tree"
mkdir "$work/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The tracked files as they are in the working tree: nothing untracked, no build folders.
  (cd "$source_dir" && git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$work/src" -xf -
else
  tar -C "$source_dir" --exclude=./out --exclude=./.git -cf - . | tar -C "$work/src" -xf -
fi

echo "== scripts/package.sh"
bash "$work/src/scripts/package.sh" >"$work/debs.txt" 2>"$work/package.log" || {
  tail -n 50 "$work/package.log"
  fail "scripts/package.sh failed"
}
no_compiler_warnings "$work/package.log" "the package build"
grep -A 20 '^== lintian' "$work/package.log"
# lintian --pedantic --display-info shows no tag: each one right for these packages is
# overridden, with its reason, in debian/<package>.lintian-overrides.
tags=$(sed -n '/^== lintian/,$p' "$work/package.log" | grep -E '^[EWIPXCON]: ' || true)
[ -z "$tags" ] || fail "lintian shows tags that are neither mended nor overridden:
$tags"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
names=(libtesslink1 libtesslink-dev tamsel-cli tamsel)
expected_paths=$(for name in "${names[@]}"; do echo "$work/src/out/package/${name}_${version}_${arch}.deb"; done)
[ "$(cat "$work/debs.txt")" = "$expected_paths" ] ||
  fail "package.sh printed other paths, or in another order: $(cat "$work/debs.txt")"
rm -rf "$packages"
mkdir -p "$packages"
mapfile -t debs <"$work/debs.txt"
cp "${debs[@]}" "$packages/"

echo "== dpkg-deb -I"
field() { dpkg-deb -f "$1" "$2"; }
control() { dpkg-deb --ctrl-tarfile "$1" | tar -xOf - "./$2"; }
for deb in "${debs[@]}"; do
  dpkg-deb -I "$deb"
  name=$(basename "$deb")
  [ "$(field "$deb" Package)" = "${name%%_*}" ] || fail "$name: package name"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: version"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$name: architecture"
done
[ "$(control "${debs[0]}" shlibs)" = "libtesslink 1 libtesslink1 (>= $version)" ] ||
  fail "libtesslink1's shlibs: $(control "${debs[0]}" shlibs)"
control "${debs[0]}" triggers | grep -qx 'activate-noawait ldconfig' || fail "libtesslink1: no ldconfig trigger"
[[ "$(field "${debs[1]}" Depends)" == *"libtesslink1 (= $version)"* ]] || fail "libtesslink-dev's Depends"
cli_depends=$(field "${debs[2]}" Depends)
[[ "${cli_depends,,}" != *qt* ]] || fail "tamsel-cli depends on Qt: $cli_depends"
[[ "$cli_depends" == *"libtesslink1 (>= $version)"* ]] || fail "tamsel-cli's Depends: $cli_depends"
[ "$(control "${debs[2]}" conffiles)" = /etc/tamsel/relay.bin ] || fail "relay.bin is not the one configuration file"
window_depends=$(field "${debs[3]}" Depends)
for needed in "tamsel-cli (= $version)" libqt6core6 libqt6gui6 libqt6widgets6 libqt6multimedia6; do
  [[ "$window_depends" == *"$needed"* ]] || fail "tamsel's Depends lacks $needed: $window_depends"
done

echo "== dpkg -x into an empty folder"
root=$work/root
mkdir "$root"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
expected="./etc/tamsel/relay.bin
./usr/bin/tamsel
./usr/bin/tamsel-cli
./usr/bin/tamsel-sim
./usr/include/tesslink/tesslink.h
./usr/lib/$multiarch/libtesslink.so
./usr/lib/$multiarch/libtesslink.so.1
./usr/lib/$multiarch/libtesslink.so.$version
./usr/lib/$multiarch/pkgconfig/tesslink.pc
./usr/lib/tamsel/relay.bin
./usr/lib/tamsel/tamsel
./usr/lib/tamsel/tamsel-cli
./usr/lib/tamsel/tamsel-sim
./usr/share/applications/tamsel.desktop
./usr/share/doc/tamsel-cli/README.md.gz
./usr/share/doc/tamsel-cli/tamsel-sim.md.gz
./usr/share/icons/hicolor/scalable/apps/tamsel.svg
./usr/share/lintian/overrides/tamsel
./usr/share/lintian/overrides/tamsel-cli
./usr/share/man/man1/tamsel-cli.1.gz
./usr/share/man/man1/tamsel-sim.1.gz
./usr/share/man/man1/tamsel.1.gz
./usr/share/tamsel/events.schema.json"
for name in "${names[@]}"; do
  expected+=$'\n'"./usr/share/doc/$name/changelog.gz"$'\n'"./usr/share/doc/$name/copyright"
done
expected=$(echo "$expected" | LC_ALL=C sort)
listed=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "the packages hold other files:
$(diff <(echo "$expected") <(echo "$listed"))"
# Links between top-level folders are absolute, within one relative.
[ "$(readlink "$root/usr/lib/tamsel/relay.bin")" = /etc/tamsel/relay.bin ] || fail "relay.bin's link"
for program in tamsel tamsel-cli tamsel-sim; do
  [ "$(readlink -e "$root/usr/bin/$program")" = "$root/usr/lib/tamsel/$program" ] ||
    fail "/usr/bin/$program does not lead to the programs' folder"
  [ -x "$root/usr/lib/tamsel/$program" ] || fail "$program is not executable"
  # Every library found, libtesslink in the unpacked folder.
  libraries=$(LD_TRACE_LOADED_OBJECTS=1 "$root/usr/bin/$program")
  [[ "$libraries" != *"not found"* ]] || fail "$program misses libraries: $libraries"
  tesslink=$(sed -n 's/^\s*libtesslink\.so\.1 => \(\S*\) .*/\1/p' <<<"$libraries")
  [ -n "$tesslink" ] && [ "$(realpath "$tesslink")" = "$root/usr/lib/$multiarch/libtesslink.so.$version" ] ||
    fail "$program does not find the package's libtesslink: $libraries"
done
cmp "$root/etc/tamsel/relay.bin" "$source_dir/sim/default_relay.bin" || fail "relay.bin is not the sample"
grep -qx 'Exec=tamsel' "$root/usr/share/applications/tamsel.desktop" || fail "desktop entry's Exec"
grep -qx 'Icon=tamsel' "$root/usr/share/applications/tamsel.desktop" || fail "desktop entry's Icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/tamsel.desktop"
fi
# A station without a display (no window package) has every manual page the others refer to.
cli_files=$(dpkg-deb -c "${debs[2]}")
grep -q ' \./usr/share/man/man1/tamsel\.1\.gz$' <<<"$cli_files" || fail "tamsel-cli does not hold tamsel(1)"
for program in tamsel-cli tamsel-sim -; do
  page=$root/usr/share/man/man1/${program/#-/tamsel}.1.gz
  [ "$program" = - ] || program=$root/usr/bin/$program
  bash "$source_dir/tests/packaging/man_page_test.sh" "$program" "$page" "$root"
done
if command -v groff >/dev/null; then
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi

echo "== tamsel-cli programs the module that tamsel-sim serves"
export TAMSEL_SERIAL_DIR=$work/com TAMSEL_COMMON_APPDATA=$work/data TMPDIR=$work
mkdir "$TAMSEL_SERIAL_DIR"
"$root/usr/bin/tamsel-sim" >"$work/sim.out" 2>&1 &
sim=$!
running+=("$sim")
wait_for 30 test -s "$work/sim.out" || fail "tamsel-sim printed no port"
port=$(head -n 1 "$work/sim.out")
[[ "$port" == COM[0-9]* ]] || fail "tamsel-sim: $(cat "$work/sim.out")"
status=0
# relay.bin beside the program is a link to /etc, outside the unpacked folder.
timeout 300 "$root/usr/bin/tamsel-cli" --com "${port#COM}" --relay-bin "$root/etc/tamsel/relay.bin" </dev/null >"$work/cli.log" 2>&1 || status=$?
cat "$work/cli.log"
[ "$status" -eq 0 ] || fail "tamsel-cli exit status $status"
! grep -q 'no relays are used' "$work/cli.log" || fail "tamsel-cli did not read relay.bin"
kill -TERM "$sim"
wait "$sim" || fail "tamsel-sim did not stop cleanly"
cat "$work/sim.out"
grep -q 'device address 02D4E6A1B2C3' "$work/sim.out" || fail "the module holds no programmed address"

echo "== the window starts on the offscreen platform"
window_data=$work/window
QT_QPA_PLATFORM=offscreen TAMSEL_COMMON_APPDATA=$window_data "$root/usr/bin/tamsel" -c1 \
  >"$work/window.log" 2>&1 &
window=$!
running+=("$window")
# The window has read its settings (which makes the station folder) with the package's library.
window_up() {
  kill -0 "$window" 2>/dev/null || return 0
  [ -d "$window_data/Quollworks/Tamsel" ] &&
    grep -q "$root/usr/lib/$multiarch/libtesslink.so" "/proc/$window/maps" &&
    grep -q libqoffscreen "/proc/$window/maps"
}
wait_for 60 window_up || fail "the window did not come up: $(cat "$work/window.log")"
kill -0 "$window" 2>/dev/null || fail "the window ended at once: $(cat "$work/window.log")"
kill -TERM "$window"
status=0
wait "$window" || status=$?
[ "$status" -eq 143 ] || fail "the window ended with status $status: $(cat "$work/window.log")"

echo "== a program of one's own against libtesslink through pkg-config"
pc() { PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" PKG_CONFIG_SYSROOT_DIR=$root pkg-config "$@"; }
[ "$(pc --modversion tesslink)" = "$version" ] || fail "tesslink.pc's version"
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror $(pc --cflags tesslink) "$source_dir/tests/packaging/tesslink_client.c" \
  $(pc --libs tesslink) -Wl,-rpath,"$root/usr/lib/$multiarch" -o "$work/tesslink_client"
[ "$("$work/tesslink_client")" = "tesslink round trip" ] || fail "tesslink_client"

echo "PASS: $(tr '\n' ' ' <"$work/debs.txt")"
