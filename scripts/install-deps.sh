#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs everything the build, the tests and the virtual board need on a
# Debian 12 machine. Idempotent and non-interactive: packages already
# present are left alone and apt runs only when something is missing.
set -eu

export DEBIAN_FRONTEND=noninteractive

native="meson ninja-build pkg-config g++ gcc clang-format systemd-container
    clang libclang-rt-14-dev
    libsystemd-dev libboost-dev libgtest-dev libgmock-dev libi2c-dev
    libbenchmark-dev dbus dbus-daemon systemd iptables iproute2 strace
    util-linux procps busybox file jq
    python3 python3-dbus python3-gi python3-systemd python3-dbusmock
    gcc-i686-linux-gnu libc6-dev-i386-cross
    g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf qemu-user binutils-arm-linux-gnueabihf
    g++-arm-linux-gnueabi gcc-arm-linux-gnueabi binutils-arm-linux-gnueabi
    linux-source-6.1 make bc flex bison libssl-dev xz-utils
    qemu-system-arm qemu-user-static binfmt-support mmdebstrap arch-test
    device-tree-compiler kmod cpio e2fsprogs"
cross="libsystemd-dev:armhf libi2c-dev:armhf libgtest-dev:armhf
    libgmock-dev:armhf libboost-dev:armhf"

missing() {
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
            grep -q '^install ok installed$' || echo "$pkg"
    done
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get update -q
fi

need=$(missing $native $cross)
if [ -n "$need" ]; then
    apt-get update -q || true
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $need
fi

# The armel (ARMv5TE, the AST2500's ARM1176) libraries the project links
# with. Debian's security archive carries no armel, so libc6:armel cannot
# stand beside the host's newer libc6 as a multiarch package; the
# libraries are unpacked into a folder of their own instead, which
# cross/armel.ini names (the cross compiler brings its own libc).
armel_root=/opt/korv-armel
armel_debs="libsystemd-dev libsystemd0 libcap2 libgcrypt20 libgpg-error0
    liblz4-1 liblzma5 libzstd1 libi2c-dev libi2c0 libgtest-dev libgmock-dev"
armel_stamp="$armel_root/.packages"
# (One apt-cache run for all: each costs seconds.)
# shellcheck disable=SC2046
armel_want=$(apt-cache policy $(printf '%s:armel ' $armel_debs) | awk '
    /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
    /^ *Candidate:/ { print name, $2 }')
if [ ! -f "$armel_stamp" ] || [ "$(cat "$armel_stamp")" != "$armel_want" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armel; then
        dpkg --add-architecture armel
        apt-get update -q
    fi
    work=$(mktemp -d)
    # shellcheck disable=SC2086
    (cd "$work" && apt-get download -q -o APT::Sandbox::User=root \
        $(printf "%s:armel " $armel_debs) >/dev/null)
    rm -rf "$armel_root.tmp"
    mkdir -p "$armel_root.tmp"
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$armel_root.tmp"
    done
    rm -rf "$work"
    # The .pc files name /usr/lib; here the libraries live under the
    # folder. (The headers are the host's, the same for every
    # architecture, on the cross compiler's own search path.)
    sed -i "s|^libdir=/usr|libdir=$armel_root/usr|" \
        "$armel_root.tmp"/usr/lib/arm-linux-gnueabi/pkgconfig/*.pc
    echo "$armel_want" >"$armel_root.tmp/.packages"
    rm -rf "$armel_root"
    mv "$armel_root.tmp" "$armel_root"
fi
