#!/usr/bin/env bash
# Runs the Wayland end-to-end tests on the desktops of a newer Debian suite (trixie unless
# named: KWin 6, GNOME Shell 48, sway 1.10, labwc), in a chroot made from Debian's archive.
#
#   scripts/suite-desktops.sh [SUITE] [--shell | -- COMMAND ...]
#
# The chroot is kept in $PLUVO_CHROOT_CACHE (default /var/cache/pluvo-chroots/SUITE), outside
# the clone, and reused while its package list is the same; a changed list installs what is
# new. Each run works in an overlay over it, so the cache stays as made and runs never see each
# other's files. Inside, the helper is built as a user of that suite builds it
# (scripts/install-deps.sh build, then CMake) with the tests on and warnings as errors, and the
# tests labelled `wayland` run (a test that fails gets a second run, as in scripts/test.sh).
# `--shell` opens a shell in the run instead; `-- COMMAND` runs COMMAND in /src after the
# build. Every mount and process of the run is gone when it ends. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

suite=trixie
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    suite=$1
    shift
fi
mode=tests
command=()
case "${1:-}" in
    --shell) mode=shell ;;
    --) shift; mode=command; command=("$@") ;;
    "") ;;
    *) echo "usage: $0 [SUITE] [--shell | -- COMMAND ...]" >&2; exit 2 ;;
esac

main() {
cache=${PLUVO_CHROOT_CACHE:-/var/cache/pluvo-chroots}
base=$cache/$suite

# What the tests need on top of the build's packages. The names are those of trixie and sid.
packages=(
    ca-certificates procps psmisc passwd dbus dbus-daemon dbus-x11 libglib2.0-bin
    at-spi2-core gir1.2-atspi-2.0 gir1.2-gtk-3.0 gir1.2-gtk-4.0 python3 python3-gi
    python3-pytest python3-pytest-timeout python3-xlib python3-jsonschema python3-evdev
    python3-fusepy fuse3 python3-pyqt5 qtwayland5 python3-pyqt6 qt6-wayland
    xwayland xterm x11-utils x11-xkb-utils xdotool xclip xauth fonts-dejavu-core chromium
    wayland-utils wl-clipboard wtype foot
    sway labwc
    kwin-wayland kwin-data
    gnome-shell mutter gsettings-desktop-schemas
    xdg-desktop-portal xdg-desktop-portal-gnome xdg-desktop-portal-kde xdg-desktop-portal-gtk
    libgtest-dev libgmock-dev ccache
)

mirror() {
    # The host's own Debian mirror (deb822 or one-line sources).
    local uri
    uri=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' |
        grep -v security | head -n 1 || true)
    [ -n "$uri" ] || uri=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | head -n 1)
    echo "${uri:-http://deb.debian.org/debian}"
}

stamp() {
    { printf '%s\n' "${packages[@]}"; cat scripts/install-deps.sh; } | sha256sum | cut -d' ' -f1
}

mounts=()
mount_into() { # ROOT: the pseudo-filesystems a desktop needs, undone by unmount_all
    local root=$1
    mount -t proc proc "$root/proc" && mounts+=("$root/proc")
    mount -t sysfs sysfs "$root/sys" && mounts+=("$root/sys")
    mount --bind /dev "$root/dev" && mounts+=("$root/dev")
    mount --bind /dev/pts "$root/dev/pts" && mounts+=("$root/dev/pts")
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && mounts+=("$root/dev/shm")
    mkdir -p "$root/tmp/.X11-unix"
    chown root:root "$root/tmp/.X11-unix"
    chmod 1777 "$root/tmp" "$root/tmp/.X11-unix"
    rm -rf "$root/run/systemd/seats" # GNOME Shell takes logind for there when it exists
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

kill_inside() { # ROOT: every process whose root is ROOT
    local root pid
    root=$(readlink -f "$1")
    for _ in 1 2 3; do
        local found=0
        for pid in /proc/[0-9]*; do
            if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
                kill -9 "${pid#/proc/}" 2>/dev/null || true
                found=1
            fi
        done
        [ $found = 1 ] || return 0
        sleep 0.5
    done
}

remove_tree() { # DIR, with whatever a run that was cut short left mounted in it unmounted first
    local dir=$1 target
    [ -e "$dir" ] || return 0
    dir=$(readlink -f "$dir")
    kill_inside "$dir"
    while read -r target; do
        umount "$target" 2>/dev/null || umount -l "$target" || true
    done < <(awk -v d="$dir" '$2 == d || index($2, d "/") == 1 {print $2}' /proc/mounts | sort -r)
    rm -rf --one-file-system "$dir"
}

unmount_all() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
    done
    mounts=()
}

in_root() { # ROOT COMMAND ...
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive CI="${CI:-}" \
        CCACHE_DIR=/var/cache/ccache CCACHE_MAXSIZE=3G CMAKE_C_COMPILER_LAUNCHER=ccache \
        CMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
}

install_packages() { # ROOT: the test packages and the build's own, as a user of the suite
    local root=$1
    mkdir -p "$root/tmp/deps"
    cp scripts/install-deps.sh "$root/tmp/deps/"
    in_root "$root" apt-get update
    # A package a suite no longer has (sid moves on) is left out, and said so.
    local wanted=() name
    for name in "${packages[@]}"; do
        if in_root "$root" apt-cache show "$name" >/dev/null 2>&1; then
            wanted+=("$name")
        else
            echo "== $suite has no package $name: left out"
        fi
    done
    in_root "$root" apt-get install -y --no-install-recommends "${wanted[@]}"
    in_root "$root" /tmp/deps/install-deps.sh build
    in_root "$root" apt-get clean
    in_root "$root" dbus-uuidgen --ensure
    rm -rf "$root/tmp/deps"
}

make_base() {
    mkdir -p "$cache"
    # One run at a time makes or changes the chroot; the others wait for it.
    exec 9>"$cache/$suite.lock"
    flock 9
    if [ -f "$base/.pluvo-stamp" ] && [ "$(cat "$base/.pluvo-stamp")" = "$(stamp)" ]; then
        exec 9>&-
        return 0
    fi
    command -v debootstrap >/dev/null || {
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
    }
    local begin=$SECONDS root=$base
    if [ ! -f "$base/.pluvo-stamp" ]; then
        root=$base.new
        remove_tree "$root"
        echo "== making the $suite chroot in $base"
        debootstrap --variant=minbase "$suite" "$root" "$(mirror)"
        # The archive copy here is frozen: sid's Release file has expired.
        echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99pluvo-frozen"
    else
        echo "== the $suite chroot's package list changed: installing what is new"
    fi
    trap "kill_inside '$root' || true; unmount_all || true" EXIT
    mount_into "$root"
    install_packages "$root"
    kill_inside "$root"
    unmount_all
    trap - EXIT
    [ "$root" = "$base" ] || mv "$root" "$base"
    stamp >"$base/.pluvo-stamp"
    echo "== the $suite chroot is ready ($((SECONDS - begin)) s)"
    exec 9>&-
}

make_base

# PLUVO_SUITE_KEEP=NAME keeps the run's files (its build tree among them) for the next run of
# that name, which then builds only what changed: for working on one desktop by hand.
if [ -n "${PLUVO_SUITE_KEEP:-}" ]; then
    run=$cache/keep-$suite-$PLUVO_SUITE_KEEP
    mkdir -p "$run"
else
    run=$(mktemp -d "$cache/run-$suite.XXXXXX")
fi
root=$run/root
cleanup() {
    kill_inside "$root"
    unmount_all
    umount "$root" 2>/dev/null || umount -l "$root" 2>/dev/null || true
    [ -n "${PLUVO_SUITE_KEEP:-}" ] || remove_tree "$run"
}
# What the run says stands: a leftover the cleanup could not remove is said, not made the
# run's failure (under `set -e` a failing command in an exit trap would replace the status).
trap 'cleanup || echo "== $run: not all of it could be removed"' EXIT
mkdir -p "$run/upper" "$run/work" "$root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"
mount_into "$root"
# One compiler cache for the runs of a suite: a run builds only what it has not seen.
mkdir -p "$cache/ccache-$suite" "$root/var/cache/ccache"
mount --bind "$cache/ccache-$suite" "$root/var/cache/ccache" && mounts+=("$root/var/cache/ccache")

# The source as the clone has it (tracked files and new ones not ignored), without build trees.
mkdir -p "$root/src"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    tar -C "$source_dir" --null -T - -c 2>/dev/null | tar -C "$root/src" -x
if [ -d ../shared ]; then
    mkdir -p "$root/shared" && cp -r ../shared/. "$root/shared/" 2>/dev/null || true
fi

# The helper first as the README builds it (the tests off, so no GoogleTest is needed), with
# warnings as errors; then the same tree with the tests and their tools.
build='cd /src && scripts/install-deps.sh build >/dev/null &&
    cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DPLUVO_WERROR=ON >/dev/null &&
    cmake --build build --target pluvo-helper &&
    cmake -S . -B build -DPLUVO_TESTS=ON >/dev/null &&
    cmake --build build'
case $mode in
    shell)
        in_root "$root" bash -c "$build" || true
        in_root "$root" env TERM="${TERM:-dumb}" bash -c 'cd /src && exec bash -i'
        ;;
    command)
        in_root "$root" bash -c "$build"
        in_root "$root" bash -c 'cd /src && "$@"' bash "${command[@]}"
        ;;
    tests)
        echo "== building on $suite: $(in_root "$root" sh -c 'g++ --version | head -n 1')"
        in_root "$root" bash -c "$build"
        status=0
        in_root "$root" env PLUVO_SUITE="$suite" PLUVO_SECOND_RUNS=/src/second-runs \
            PLUVO_FAILED_TESTS=/src/failed-tests PLUVO_SECOND_RUN_LABEL="$suite" \
            bash -c 'cd /src && scripts/ctest-twice.sh build -L wayland' || status=1
        if [ -n "${PLUVO_SECOND_RUNS:-}" ] && [ -f "$root/src/second-runs" ]; then
            cat "$root/src/second-runs" >>"$PLUVO_SECOND_RUNS"
        fi
        if [ -n "${PLUVO_FAILED_TESTS:-}" ] && [ -f "$root/src/failed-tests" ]; then
            cat "$root/src/failed-tests" >>"$PLUVO_FAILED_TESTS"
        fi
        exit $status
        ;;
esac
}

# The whole script is read before it runs: editing it meanwhile leaves a run alone.
main "$@"
