#!/usr/bin/env bash
# Builds the Debian package tamsel_<version>_<architecture>.deb: a Release build of the programs
# and libtesslink (no tests, no benchmarks), installed under /usr and packed by CPack. Installs
# the Debian packages the build needs first when they are missing. The last line it prints is
# the package's path. Extra arguments go to CMake, for example -DTAMSEL_PAYLOAD_DIR=<folder>.
# The build folder is out/package in the checkout, or $TAMSEL_PACKAGE_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
build=${TAMSEL_PACKAGE_BUILD:-$root/out/package}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTAMSEL_BUILD_APP=ON -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_BENCHMARKS=OFF -DTAMSEL_FUZZ=OFF \
  -DTAMSEL_SANITIZE= "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "${TAMSEL_JOBS:-$(nproc)}"

rm -f "$build"/tamsel_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/tamsel_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: CPack made no single tamsel_*.deb in $build" >&2
  exit 1
fi
echo "${debs[0]}"
