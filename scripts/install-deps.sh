#!/usr/bin/env bash
# Installs every Debian package the helper needs to build, test and benchmark.
# Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libglib2.0-dev nlohmann-json3-dev libatspi2.0-dev
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-xkb-dev libxcb-res0-dev
  libxkbcommon-dev libxkbcommon-x11-dev
  libgtest-dev libgmock-dev
  # private desktops for the end-to-end tests
  xvfb xauth openbox dbus dbus-x11 libglib2.0-bin at-spi2-core x11-xkb-utils x11-utils xinput xdotool xclip
  python3 python3-gi python3-pytest gir1.2-gtk-3.0 gir1.2-atspi-2.0 python3-xlib
  libx11-6 libxi6 libxtst6
  firefox-esr fonts-dejavu-core
  # benchmarks
  time
  # >>> Wayland test sessions (headless sway as an unprivileged user, XWayland, foot, the
  # virtual keyboard tool built from a protocol description with wayland-scanner)
  sway xwayland foot wl-clipboard passwd
  libwayland-dev libwayland-bin wayland-protocols
  # <<< Wayland test sessions
  # >>> GNOME test sessions (headless mutter 43 as an unprivileged user; the portal frontend
  # with a test backend that drives mutter's remote-desktop D-Bus API)
  mutter xdg-desktop-portal
  # <<< GNOME test sessions
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
