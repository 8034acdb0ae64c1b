#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated BMC: QEMU's ast2600-evb machine booting Debian 12's armhf
# kernel and a Debian armhf root file system that holds the armhf build of
# this project, installed as the layer's recipe installs it.
#
#   ./scripts/arm-bmc.sh build   make the image (build-arm-bmc/)
#   ./scripts/arm-bmc.sh test    boot it, run the tests inside, print the
#                                console to build-arm-bmc/console.log and
#                                end with "N passed, N failed"
#   ./scripts/arm-bmc.sh scene   boot it and show the daemons at work
#   ./scripts/arm-bmc.sh shell   boot it with a root login on the console
#   ./scripts/arm-bmc.sh check   say whether this machine can boot it
#
# What does not depend on the project (the root file system's packages,
# the kernel, its modules and the initrd) is cached under
# /var/cache/korv-arm-bmc, keyed on the package versions; with the cache
# warm, build only re-injects the project. Run as root on Debian 12.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
arm="$top/sim/arm"
out="$top/build-arm-bmc"
cache=${KORV_ARM_CACHE:-/var/cache/korv-arm-bmc}
mirror=${KORV_ARM_MIRROR:-http://deb.debian.org/debian}
security=${KORV_ARM_SECURITY:-http://deb.debian.org/debian-security}

say() { printf 'arm-bmc: %s\n' "$*"; }
die() {
    say "$*" >&2
    exit 1
}

# -- can this machine boot it? ----------------------------------------------

binfmt=/proc/sys/fs/binfmt_misc
# Mounts binfmt_misc and enables qemu-user for armhf programs (the root
# file system's package scripts and the kernel build's tools run so).
enable_binfmt() {
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
    fi
    [ -e "$binfmt/register" ] || return 1
    [ -e "$binfmt/qemu-arm" ] ||
        update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
    [ -e "$binfmt/qemu-arm" ] && grep -q '^enabled' "$binfmt/qemu-arm"
}

# Prints why the emulated BMC cannot run here, nothing if it can.
why_not() {
    command -v qemu-system-arm >/dev/null ||
        { echo "qemu-system-arm is missing"; return; }
    qemu-system-arm -machine help | grep -q '^ast2600-evb' ||
        { echo "this QEMU has no ast2600-evb machine"; return; }
    command -v mmdebstrap >/dev/null ||
        { echo "mmdebstrap is missing"; return; }
    enable_binfmt ||
        { echo "binfmt_misc cannot be mounted or qemu-arm enabled"; return; }
}

# -- the cached part ---------------------------------------------------------

kernel_flavour=armmp-lpae

# The armhf kernel Debian has now, e.g. 6.1.0-58-armmp-lpae.
kernel_version() {
    apt-cache depends "linux-image-$kernel_flavour:armhf" |
        sed -n "s/.*Depends: linux-image-\(.*-$kernel_flavour\):armhf/\1/p" |
        head -n 1
}

packages() { grep -v '^#' "$arm/base-packages"; }

# The cache key: every package version the cached part is made of and the
# files that say how it is made.
base_key() {
    kv=$1
    {
        for pkg in $(packages) "linux-image-$kv:armhf" busybox-static:armhf \
            linux-source-6.1; do
            printf '%s %s\n' "$pkg" "$(apt-cache policy "$pkg" |
                sed -n 's/^ *Candidate: //p')"
        done
        cat "$arm/base-packages" "$arm/init" "$arm/modules/Kbuild"
        sed -n '/^# -- the cached part/,/^# -- end of the cached part/p' \
            "$0"
    } | sha256sum | cut -c1-16
}

debs="$cache/debs"
fetch() { # package...
    mkdir -p "$debs"
    (cd "$debs" && apt-get download -q "$@" >/dev/null 2>&1) ||
        die "apt-get download $* failed"
}
deb_of() { # package name (without the architecture)
    # The newest version held: a name's order is not a version's (6.1.99
    # sorts after 6.1.158), and older downloads stay in the cache.
    best=
    for deb in "$debs/$1"_*.deb; do
        [ -e "$deb" ] || continue
        if [ -z "$best" ] || dpkg --compare-versions \
            "$(dpkg-deb -f "$deb" Version)" gt "$(dpkg-deb -f "$best" Version)"; then
            best=$deb
        fi
    done
    [ -n "$best" ] || die "no package $1 in $debs"
    echo "$best"
}

# Test modules the kernel lacks (i2c-stub), built from Debian's kernel
# source against the kernel's headers, with the armhf kbuild tools run
# through binfmt (the amd64 modpost misreads this cross build).
build_modules() { # work, kernel version, root file system
    work=$1 kv=$2 rootfs=$3
    fetch "linux-headers-$kv:armhf" "linux-headers-${kv%-"$kernel_flavour"}-common" \
        linux-kbuild-6.1:armhf linux-source-6.1
    hdr="$work/headers"
    mkdir -p "$hdr"
    for pkg in "linux-headers-$kv" \
        "linux-headers-${kv%-"$kernel_flavour"}-common" linux-kbuild-6.1; do
        dpkg-deb -x "$(deb_of "$pkg")" "$hdr"
    done
    # The flavour's headers include the common ones by their installed
    # path; the tools are found through relative links.
    tree="$hdr/usr/src/linux-headers-$kv"
    sed -i "s|include /usr/src/|include $hdr/usr/src/|" "$tree/Makefile"
    src="$work/modules"
    mkdir -p "$src"
    dpkg-deb --fsys-tarfile "$(deb_of linux-source-6.1)" |
        tar -C "$work" -x ./usr/src/linux-source-6.1.tar.xz
    tar -C "$src" -xJf "$work/usr/src/linux-source-6.1.tar.xz" \
        --strip-components=3 linux-source-6.1/drivers/i2c/i2c-stub.c
    cp "$arm/modules/Kbuild" "$src/Kbuild"
    make -s -C "$tree" M="$src" ARCH=arm \
        CROSS_COMPILE=arm-linux-gnueabihf- modules >"$work/modules.log" 2>&1 ||
        { cat "$work/modules.log" >&2; die "the test modules did not build"; }
    mkdir -p "$rootfs/usr/lib/modules/$kv/updates"
    cp "$src"/*.ko "$rootfs/usr/lib/modules/$kv/updates/"
}

# The initrd: Debian's static busybox, the modules that reach the root
# file system in load order (the GPIO controller and the GPIO regulator,
# on which the SD slots' power supplies wait, the SD card controller,
# ext4, overlayfs), and our /init.
build_initrd() { # work, kernel version, root file system, output
    work=$1 kv=$2 rootfs=$3 initrd=$4
    fetch busybox-static:armhf
    ird="$work/initrd"
    mkdir -p "$ird/bin" "$ird/modules" "$ird/proc" "$ird/sys" "$ird/dev" \
        "$ird/root" "$work/busybox"
    dpkg-deb -x "$(deb_of busybox-static)" "$work/busybox"
    cp "$work/busybox/bin/busybox" "$ird/bin/busybox"
    cp "$arm/init" "$ird/init"
    : >"$ird/modules/order"
    for module in gpio-aspeed gpio-regulator sdhci-of-aspeed ext4 overlay; do
        modprobe -d "$rootfs" -S "$kv" --show-depends "$module" |
            while read -r _ path args; do
                name=$(basename "$path")
                grep -q "^$name\\b" "$ird/modules/order" && continue
                cp "$path" "$ird/modules/$name"
                echo "$name $args" >>"$ird/modules/order"
            done
    done
    (cd "$ird" && find . | cpio -o -H newc --quiet) | gzip -1 >"$initrd"
}

build_base() { # cache folder to fill, kernel version
    dest=$1 kv=$2
    work="$dest.tmp"
    rm -rf "$work"
    mkdir -p "$work"
    fetch "linux-image-$kv:armhf"
    say "kernel $kv"
    dpkg-deb -x "$(deb_of "linux-image-$kv")" "$work/kernel"
    say "root file system (mmdebstrap, armhf through qemu-user)"
    mmdebstrap --quiet --mode=root --arch=armhf --variant=minbase \
        --include="$(packages | paste -sd, -)" \
        --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        bookworm "$work/rootfs" \
        "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
        "deb $security bookworm-security main" >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
    # The kernel's modules, unpacked here rather than set up inside the
    # chroot (its initramfs hooks under qemu-user take most of an hour).
    mkdir -p "$work/rootfs/usr/lib/modules"
    cp -a "$work/kernel/lib/modules/$kv" "$work/rootfs/usr/lib/modules/"
    say "test modules"
    build_modules "$work" "$kv" "$work/rootfs"
    depmod -b "$work/rootfs" "$kv"
    say "initrd"
    build_initrd "$work" "$kv" "$work/rootfs" "$work/initrd.img"
    cp "$work/kernel/boot/vmlinuz-$kv" "$work/vmlinuz"
    cp "$work/kernel/usr/lib/linux-image-$kv/aspeed-ast2600-evb.dtb" \
        "$work/ast2600-evb.dtb"
    rm -rf "$work/kernel" "$work/headers" "$work/modules" "$work/initrd" \
        "$work/busybox" "$work/usr"
    echo "$kv" >"$work/kernel-version"
    mv "$work" "$dest"
}
# -- end of the cached part --------------------------------------------------

# The project's armhf build, as the image recipe makes it.
build_project() { # destdir
    dir="$top/build-arm-bmc-target"
    if [ -f "$dir/build.ninja" ]; then
        meson setup --reconfigure "$dir" >/dev/null
    else
        meson setup "$dir" --cross-file "$top/cross/armhf.ini" \
            -Dtests=disabled --prefix=/usr >/dev/null
    fi
    meson compile -C "$dir" >/dev/null
    meson install -C "$dir" --destdir "$1" --no-rebuild --quiet
}

# The device simulator for the armhf tools (the project builds it for
# native test runs only), from the model sources its build names.
build_devsim() { # output file
    dev="$top/sim/devsim"
    sources=$(for f in "$dev"/*/meson.build; do
        sed -n "s/^devsim_model_sources += files(\(.*\))/\1/p" "$f" |
            tr -d "',\n" | tr ' ' '\n' | sed "s|^|$(dirname "$f")/|"
        echo
    done | grep '\.cpp$')
    # shellcheck disable=SC2086
    arm-linux-gnueabihf-g++ -std=c++20 -O2 -shared -fPIC -D_GNU_SOURCE \
        -Wno-psabi -I"$dev" -o "$1" "$dev/devsim.cpp" $sources -ldl -pthread
}

# Copies a folder's contents into the image's tree: through its links to
# the merged /usr, and replacing files (never writing through the hard
# links to the cached tree).
put() { # folder, destination
    mkdir -p "$2"
    (cd "$1" && find . ! -type d) | (cd "$2" && xargs rm -f)
    (cd "$1" && tar -cf - .) | tar -C "$2" -x --keep-directory-symlink
}

cmd_build() {
    reason=$(why_not)
    [ -z "$reason" ] || die "cannot build the emulated BMC: $reason"
    kv=$(kernel_version)
    [ -n "$kv" ] || die "no armhf kernel in the package lists (dpkg --add-architecture armhf; apt-get update)"
    base="$cache/base-$(base_key "$kv")"
    if [ -f "$base/kernel-version" ]; then
        say "cached root file system and kernel: $base"
    else
        say "building the root file system and kernel (cold, about 15 min)"
        build_base "$base" "$kv"
        # Older bases are of no use once the packages have moved on.
        for old in "$cache"/base-*; do
            [ "$old" = "$base" ] || rm -rf "$old"
        done
    fi
    mkdir -p "$out"
    stage="$out/stage"
    rm -rf "$stage" "$out/project"
    say "project (armhf, -Dtests=disabled)"
    build_project "$out/project"
    # The image's tree: hard links to the cached one, the project and the
    # test material copied over (replacing, never writing through a link).
    cp -al "$base/rootfs" "$stage"
    put "$out/project" "$stage"
    mkdir -p "$stage/opt/korv-sim" "$stage/opt/korv-arm"
    build_devsim "$stage/opt/korv-sim/libdevsim.so"
    put "$top/sim/standins" "$stage/opt/korv-sim/standins"
    put "$arm/tests" "$stage/opt/korv-arm"
    cp "$arm/board_bridge.py" "$arm/scene.sh" "$stage/opt/korv-arm/"
    # The CPLD helpers the native board tests use, and the sample design.
    cp "$top/bmc/jed_flash/test/jed_board.py" "$stage/opt/korv-arm/"
    mkdir -p "$stage/opt/korv-arm/data"
    cp "$top/bmc/jed_flash/test/data/lcmxo2-2000hc.jed" \
        "$stage/opt/korv-arm/data/"
    put "$arm/rootfs" "$stage"
    # The commands the daemons start: the board's LED script and Debian's
    # busybox watchdog.
    rm -f "$stage/usr/bin/ctrl-error-led.sh" "$stage/usr/sbin/watchdog"
    cp "$top/sim/standins/ctrl-error-led.sh" "$stage/usr/bin/ctrl-error-led.sh"
    ln -s /bin/busybox "$stage/usr/sbin/watchdog"
    # The daemons are enabled by their [Install] sections, as the recipe's
    # SYSTEMD_AUTO_ENABLE does; so are the stand-ins and the test units.
    # (Files of the cached tree are replaced, never written through.)
    rm -f "$stage/etc/machine-id" "$stage/etc/hostname"
    echo korv-bmc >"$stage/etc/hostname"
    # A root login without password on the console (the shell mode).
    sed -i 's/^root:[^:]*:/root::/' "$stage/etc/shadow"
    systemctl --root="$stage" enable policy_agent.service \
        fault_led_monitor.service cooling_governor.service \
        korv-settings.service korv-power-control.service \
        korv-logging.service korv-sensors.service korv-arm-bridge.service \
        korv-arm-tests.service korv-arm-scene.service \
        >/dev/null 2>&1
    systemctl --root="$stage" set-default multi-user.target >/dev/null 2>&1
    # The project's system users, made when the image is built (as the
    # recipe's image does) rather than at first boot.
    systemd-sysusers --root="$stage" >/dev/null
    printf 'KORV_KERNEL=%s\n' "$(cat "$base/kernel-version")" \
        >"$stage/opt/korv-arm/kernel"
    say "image"
    for f in vmlinuz initrd.img; do cp "$base/$f" "$out/$f"; done
    "$arm/board-dtb.sh" "$base/ast2600-evb.dtb" "$out/board.dtb"
    rm -f "$out/rootfs.ext4"
    mke2fs -q -t ext4 -d "$stage" -L root "$out/rootfs.ext4" 2G
    rm -rf "$stage"
    say "ready: $out"
}

cmd_boot() { # mode
    for f in vmlinuz initrd.img board.dtb rootfs.ext4; do
        [ -f "$out/$f" ] || die "no image (run $0 build first)"
    done
    exec /usr/bin/python3 "$arm/run_bmc.py" --image "$out" "$@"
}

case ${1:-} in
build) cmd_build ;;
test) shift; cmd_boot --mode test "$@" ;;
scene) shift; cmd_boot --mode scene "$@" ;;
shell) shift; cmd_boot --mode shell "$@" ;;
check)
    reason=$(why_not)
    if [ -n "$reason" ]; then
        echo "the emulated BMC cannot boot here: $reason"
        exit 1
    fi
    echo "the emulated BMC can boot here"
    ;;
*)
    sed -n '3,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
