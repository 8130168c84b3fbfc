#!/usr/bin/env bash
# A shared station built from source, laid out as the Debian packages lay it out: a Release
# build whose programs use the station's data folder /var/lib/tamsel (-DTAMSEL_STATION_DATADIR),
# installed under a prefix, then the group tamsel and that folder made by the very script the
# package runs (debian/tamsel-cli.postinst): every operator in the group shares one config.ini
# and one production record. Run as root; add each operator to the groups tamsel and dialout
# afterwards. About 2 min on 2 cores (1 min without the window).
#
#   sudo bash scripts/install-station.sh [--prefix /usr/local] [CMake options...]
#
# CMake options go to the build, for example -DTAMSEL_BUILD_APP=OFF for a station without a
# display. The build folder is out/station in the checkout, or $TAMSEL_STATION_BUILD; its
# install_manifest.txt lists every file installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=/usr/local
if [ "${1:-}" = --prefix ]; then
  prefix=${2:?--prefix needs a folder such as /usr/local}
  shift 2
fi
[ "$(id -u)" -eq 0 ] || {
  echo "install-station.sh: run it as root (sudo): it installs under $prefix and makes the group tamsel and /var/lib/tamsel" >&2
  exit 2
}

bash scripts/setup.sh
build=${TAMSEL_STATION_BUILD:-$root/out/station}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DTAMSEL_STATION_DATADIR=/var/lib/tamsel -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build "$build" -j "${TAMSEL_JOBS:-$(nproc)}"
cmake --install "$build"

# The group and the shared folder, exactly as the package makes them.
sh debian/tamsel-cli.postinst configure
echo "install-station.sh: the station is in $prefix; its data folder is /var/lib/tamsel."
echo "Add each operator: sudo adduser OPERATOR tamsel && sudo adduser OPERATOR dialout"
