#!/usr/bin/env bash
# Builds the Debian packages from a clean export of the committed tree, as Debian builds them
# (dpkg-buildpackage on debian/: a CMake build with Debian's flags, no tests) and checks each
# with lintian. Prints the paths of the .deb files, one per line, the window's package
# (tamsel_*.deb) last; everything else goes to standard error.
#
#   bash scripts/package.sh [--version X.Y.Z] [CMake options...]
#
# --version builds that version (an entry on top of the export's debian/changelog, by the
# maintainer named in debian/control); without it, the version is debian/changelog's. CMake
# options go to the build, for example -DTAMSEL_PAYLOAD_DIR=<folder>. Installs the Debian
# packages the build needs first when they are missing. Uncommitted changes are left out, with
# a warning. The build folder is out/package in the checkout, or $TAMSEL_PACKAGE_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=
if [ "${1:-}" = --version ]; then
  version=${2:?--version needs a version such as 0.2.0}
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
    echo "package.sh: the version must be x.y.z, such as 0.2.0: $version" >&2
    exit 2
  }
  shift 2
fi

bash scripts/setup.sh >&2
build=${TAMSEL_PACKAGE_BUILD:-$root/out/package}
source_dir=$build/tamsel
rm -rf "$source_dir" "$build"/*.deb "$build"/*.ddeb "$build"/*.buildinfo "$build"/*.changes
mkdir -p "$source_dir"

echo "== a clean export of the committed tree" >&2
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "package.sh: WARNING: uncommitted changes are not in the packages:" >&2
    git -C "$root" status --short --untracked-files=no >&2
  fi
  git -C "$root" archive --format=tar HEAD | tar -C "$source_dir" -xf -
else
  # Already an export (no git history): taken as it is, without build folders.
  tar -C "$root" --exclude=./out --exclude=./.git -cf - . | tar -C "$source_dir" -xf -
fi

if [ -n "$version" ]; then
  maintainer=$(sed -n 's/^Maintainer: //p' "$source_dir/debian/control")
  {
    printf 'tamsel (%s) unstable; urgency=medium\n\n  * Built by scripts/package.sh.\n\n' "$version"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
    cat "$source_dir/debian/changelog"
  } >"$source_dir/debian/changelog.new"
  mv "$source_dir/debian/changelog.new" "$source_dir/debian/changelog"
fi

echo "== dpkg-buildpackage" >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
(
  cd "$source_dir"
  export TAMSEL_CMAKE_ARGS="${launcher[*]} $*"
  export DEB_BUILD_OPTIONS="parallel=${TAMSEL_JOBS:-$(nproc)} noautodbgsym"
  dpkg-buildpackage --build=binary --no-sign >&2
)

debs=()
for name in libtesslink1 libtesslink-dev tamsel-cli tamsel; do
  deb=$(ls "$build/${name}_"*.deb 2>/dev/null || true)
  if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    echo "package.sh: dpkg-buildpackage made no ${name}_*.deb in $build" >&2
    exit 1
  fi
  debs+=("$deb")
done

# Every tag lintian shows, pedantic ones too, fails the build: a tag that is right for these
# packages is overridden in debian/<package>.lintian-overrides, with the reason beside it.
echo "== lintian" >&2
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${debs[@]}" >&2
printf '%s\n' "${debs[@]}"
