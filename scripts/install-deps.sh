#!/usr/bin/env bash
# Installs the Debian packages the helper needs: `build` only what building the helper takes
# (scripts/run.sh), `demo` that and a private desktop with a GTK window (scripts/demo.sh), `all`
# (the default) everything the tests, the package check and the benchmarks use too
# (scripts/test.sh). Safe to run again: apt skips what is there.
set -euo pipefail

what=${1:-all}

build_packages=(
  cmake ninja-build g++ pkg-config
  libglib2.0-dev nlohmann-json3-dev libatspi2.0-dev
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-xkb-dev libxcb-res0-dev
  libxkbcommon-dev libxkbcommon-x11-dev
  # Wayland client code generated from protocol descriptions (protocols/)
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols
  # >>> Wayland keys: the keyboards' evdev nodes
  libevdev-dev
  # <<< Wayland keys
)

desktop_packages=(
  # private desktops for the end-to-end tests and the demo
  xvfb xauth openbox dbus dbus-x11 libglib2.0-bin at-spi2-core x11-xkb-utils x11-utils xinput xdotool xclip
  python3 python3-gi python3-pytest python3-pytest-timeout gir1.2-gtk-3.0 gir1.2-atspi-2.0 python3-xlib
  libx11-6 libxi6 libxtst6 fonts-dejavu-core
  # --- the demo's protocol lines are checked against the schema (issue 15) ---
  python3-jsonschema
)

test_packages=(
  # unit tests, the sanitizer and fuzz builds
  clang libclang-rt-14-dev libgtest-dev libgmock-dev clang-format clang-tidy
  # a real browser for the web-site reading
  firefox-esr
  # web editors, Chromium and Qt fields (end-to-end tests)
  chromium python3-pyqt5
  # end of web editors, Chromium and Qt fields
  # GTK 4 fields, and the document editors Writer (with its GTK 3 plugin, which shows AT-SPI)
  # and KWrite (end-to-end tests)
  gir1.2-gtk-4.0 libreoffice-writer libreoffice-gtk3 kwrite
  # xterm pastes PRIMARY with Shift+Insert (paste keys end-to-end test)
  xterm
  # >>> paste keys in real terminals and editors (issue 22): stterm is st, emacs-gtk is Emacs
  gnome-terminal kitty alacritty xfce4-terminal tilix terminator lxterminal mate-terminal
  qterminal sakura stterm zutty rxvt-unicode emacs-gtk mousepad kwrite
  # kitty, alacritty and zutty draw with OpenGL: Mesa's software renderer under Xvfb
  libgl1 libegl1 libgl1-mesa-dri libglx-mesa0 libegl-mesa0
  # <<< paste keys in real terminals and editors
  # benchmarks
  time
  # --- the Debian package and its check (issue 15) ---
  dpkg-dev file
  # >>> Wayland test sessions (headless sway as an unprivileged user, XWayland, foot, the
  # virtual keyboard tool; its protocol code is generated with the build's wayland-scanner)
  sway xwayland foot wl-clipboard passwd
  # <<< Wayland test sessions
  # >>> Wayland keys: fake evdev keyboards served over FUSE, the shortcut portal's frontend
  fuse3 python3-fusepy python3-evdev xdg-desktop-portal
  # <<< Wayland keys
  # >>> Wayland paste (wtype for the typing benchmark)
  wtype
  # <<< Wayland paste
  # >>> GNOME test sessions (headless mutter 43 as an unprivileged user; the portal frontend
  # with a test backend that drives mutter's remote-desktop D-Bus API)
  mutter xdg-desktop-portal
  # <<< GNOME test sessions
  # KDE Plasma test sessions: KWin 5.27 on a virtual output as an unprivileged user, Qt windows
  # native on Wayland
  kwin-wayland qtwayland5
)

case "$what" in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${desktop_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${desktop_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|demo|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
