#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing; apt-get update runs only
# when something must be installed.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev qt6-base-dev qt6-qpa-plugins dpkg-dev pkg-config clang-format)
# The window's sounds (Qt Multimedia), and the audio server and recorder of their test.
packages+=(qt6-multimedia-dev pulseaudio pulseaudio-utils)
# The Debian packages: their build, their check and the manual pages made from --help.
packages+=(debhelper help2man lintian)
# The production record's two stores, and the PostgreSQL server its tests start.
packages+=(libsqlite3-dev libpq-dev postgresql)
# SHA-256 from OpenSSL's libcrypto.
packages+=(libssl-dev)
# The JSON events' test harness checks every line against the events' schema.
packages+=(python3-jsonschema)
# The window's tests under a real X server and window manager, typed into from outside.
packages+=(xvfb openbox xdotool x11-utils libxcb1-dev sqlite3)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
