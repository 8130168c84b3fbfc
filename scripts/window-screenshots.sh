#!/bin/bash
# The window's screenshots in docs/: PASS, FAIL, SCAN AGAIN and CHECK LABEL, each window
# maximised on a 1920x1080 screen, and two windows side by side with the scanner's marker. Everything runs on simulated benches under Xvfb and openbox,
# driven with xdotool as a barcode scanner types; ImageMagick's import takes the pictures (it is
# installed here when missing: the test suite does not need it).
#
#     bash scripts/window-screenshots.sh [OUT_DIR]     # default: docs/
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "${1:-docs}"
out_dir=$(realpath "${1:-docs}")

if ! command -v import >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends imagemagick
fi
for tool in Xvfb openbox xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/setup.sh" >&2; exit 1; }
done

[ -f out/plain/build.ninja ] ||
    cmake -S . -B out/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/plain --target tamsel tamsel-sim >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export TAMSEL_SERIAL_DIR=$work/map TAMSEL_COMMON_APPDATA=$work/data
mkdir -p "$TAMSEL_SERIAL_DIR" "$TAMSEL_COMMON_APPDATA"

# Waits up to 60 s for a command to succeed.
eventually() {
    for _ in $(seq 600); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "gave up waiting for: $*" >&2
    cat "$work"/*.err >&2 2>/dev/null || true
    return 1
}
nonempty() { [ -s "$1" ]; }

Xvfb -displayfd 1 -noreset -screen 0 1920x1080x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
eventually nonempty "$work/display"
export DISPLAY=:$(head -n 1 "$work/display")
export QT_QPA_PLATFORM=xcb

# Windows whose title names a port open maximised; boxes keep their own size.
sed 's|<applications>|<applications><application title="Tamsel - COM*"><maximized>yes</maximized></application>|' \
    /etc/xdg/openbox/rc.xml >"$work/maximised.xml"
manager=""
start_openbox() {
    [ -z "$manager" ] || { kill "$manager"; wait "$manager" 2>/dev/null || true; }
    openbox --sm-disable --config-file "$1" 2>>"$work/openbox.err" &
    manager=$!
    pids+=("$manager")
    eventually sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}
start_openbox "$work/maximised.xml"

# Two simulated benches: COM1's instrument reports 02D4E6A1B2C3, COM2's 02D4E6A1B2C4; COM3 has
# a module only.
out/plain/bin/tamsel-sim --benches 2 --com 1 >"$work/sim.out" 2>&1 &
pids+=($!)
eventually grep -q COM2 "$work/sim.out"
printf 'module BLE\n' >"$work/module.bench"
out/plain/bin/tamsel-sim --bench "$work/module.bench" --com 3 >"$work/sim3.out" 2>&1 &
pids+=($!)
eventually grep -q COM3 "$work/sim3.out"
# The program reads relay.bin beside itself: a copy of it with the default bench's.
mkdir -p "$work/bin"
cp out/plain/bin/tamsel sim/default_relay.bin "$work/bin/"
cp -P out/plain/bin/libtesslink.so* "$work/bin/"
mv "$work/bin/default_relay.bin" "$work/bin/relay.bin"

window_of() { xdotool search --onlyvisible --name "^Tamsel - COM$1\$" | head -n 1; }
open_window() {
    "$work/bin/tamsel" -c "$1" 2>>"$work/tamsel.err" &
    pids+=($!)
    eventually window_of "$1"
    sleep 1  # the window manager's maximising and the first paint
}
activate() {
    xdotool windowactivate --sync "$1"
    eventually sh -c "[ \"\$(xdotool getactivewindow)\" = $1 ]"
}
scan() {
    xdotool type --delay 15 "$1"
    xdotool key Return
}
# The band's colour at the window's lower left corner, as "r,g,b".
band_colour() {
    import -window "$1" -crop "1x1+4+$(($(xdotool getwindowgeometry "$1" |
        sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p') - 5))" -depth 8 txt:- |
        sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p' | tail -n 1
}
band_is() { [ "$(band_colour "$1")" = "$2" ]; }
# Answers the box that has the keyboard with Return, and waits out the window's quiet second.
answer_box() {
    eventually sh -c "xdotool getactivewindow getwindowname | grep -Eq '^(INFORMATION|ERROR|WARNING)\$'"
    xdotool key Return
    sleep 1.5
}
shoot() {
    sleep 0.5
    import -window root "$out_dir/$1"
    echo "$out_dir/$1"
}

green=30,140,40
red=200,30,30
amber=240,180,0
blue=30,80,180

open_window 1
w1=$(window_of 1)
activate "$w1"
scan 02D4E6A1B2C3
eventually band_is "$w1" "$green"
shoot window-pass-maximised.png

# The same label again: the rework question, answered No (Return), fails the unit.
scan 02D4E6A1B2C3
answer_box # the question
answer_box # the failure's summary
eventually band_is "$w1" "$red"
shoot window-fail-maximised.png

# A misread (13 digits) on COM3, whose bench has no instrument to report the address.
open_window 3
w3=$(window_of 3)
activate "$w3"
scan 02D4E6A1B2C33
answer_box
eventually band_is "$w3" "$amber"
shoot window-scan-again-maximised.png
xdotool key Escape # closes the idle window

open_window 2
w2=$(window_of 2)
activate "$w2"
scan 02D4E6000042
eventually band_is "$w2" "$blue"
shoot window-check-label-maximised.png

# Two windows side by side, each half the screen: COM1 has the keyboard, so its band shows the
# SCANNER marker and COM2's is faint.
for w in "$w2" "$w1"; do
    activate "$w"
    xdotool key Escape
    eventually sh -c "! xdotool getwindowname $w"
done
sed 's|<applications>|<applications><application title="Tamsel - COM1"><position force="yes"><x>0</x><y>0</y></position><size><width>960</width><height>1080</height></size></application><application title="Tamsel - COM2"><position force="yes"><x>960</x><y>0</y></position><size><width>960</width><height>1080</height></size></application>|' \
    /etc/xdg/openbox/rc.xml >"$work/halves.xml"
start_openbox "$work/halves.xml"
open_window 1
w1=$(window_of 1)
open_window 2
w2=$(window_of 2)
activate "$w1"
shoot window-two-windows-scanner.png
