#!/usr/bin/env bash
# Makes the Debian package from a configured build directory (default build/), installs it on
# this machine with apt, and drives the installed helper through a short session with no
# desktop. Prints what it checks; fails when anything is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

echo "== package: building it from $build"
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" -G DEB >/dev/null
debs=("$build"/package/pluvo-helper_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "package: no .deb was made" >&2; exit 1; }
echo "== package: $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
dpkg-deb --contents "$deb" | awk '{print "   " $NF}'

echo "== package: installing it"
DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends "$deb" >/dev/null
/usr/bin/python3 tests/package/drive_installed.py "$deb"
