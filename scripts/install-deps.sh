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
