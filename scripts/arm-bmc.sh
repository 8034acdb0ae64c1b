#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated BMC: the board's own SoC, an AST2500 (QEMU's ast2500-evb
# machine, an ARM1176 core), booting a kernel built from Debian's
# linux-source-6.1 with what the board binds and the image uses
# (sim/arm/kernel/korv-bmc.config on allnoconfig, not the SoC's defconfig)
# with the board's device tree (sim/arm/board/aspeed-bmc-korv.dts), and a
# Debian armel root file system that holds the armel build of this project
# (ARMv5TE code), installed as the layer's recipe installs it.
#
#   ./scripts/arm-bmc.sh build   make the image (build-arm-bmc/)
#   ./scripts/arm-bmc.sh test    boot it, run the tests inside, print the
#                                console to build-arm-bmc/console.log and
#                                end with "N passed, N failed"
#   ./scripts/arm-bmc.sh scene   boot it and show the daemons at work
#   ./scripts/arm-bmc.sh shell   boot it with a root login on the console
#   ./scripts/arm-bmc.sh check   say whether this machine can boot it
#
# What does not depend on the project is cached under
# /var/cache/korv-arm-bmc: the kernel's outputs (zImage, modules, the
# device-tree sources the board's tree includes), keyed on the kernel
# source's and the cross compiler's versions, the config fragment and the
# test modules' sources; and the root file system, keyed on its package
# versions. The kernel's 1.6 GB build tree is removed once built (an
# interrupted build resumes where it stopped). With the cache warm, build
# compiles the board's tree and re-injects the project. Run as root on
# Debian 12.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
arm="$top/sim/arm"
out="$top/build-arm-bmc"
cache=${KORV_ARM_CACHE:-/var/cache/korv-arm-bmc}
kbuild=${KORV_ARM_KBUILD:-}
mirror=${KORV_ARM_MIRROR:-http://deb.debian.org/debian}

say() { printf 'arm-bmc: %s\n' "$*"; }
die() {
    say "$*" >&2
    exit 1
}

# -- can this machine boot it? ----------------------------------------------

binfmt=/proc/sys/fs/binfmt_misc
# Mounts binfmt_misc and enables qemu-user for ARM programs (the root
# file system's package scripts run so).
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
    qemu-system-arm -machine help | grep -q '^ast2500-evb' ||
        { echo "this QEMU has no ast2500-evb machine"; return; }
    command -v arm-linux-gnueabi-gcc >/dev/null ||
        { echo "gcc-arm-linux-gnueabi is missing"; return; }
    [ -f /usr/src/linux-source-6.1.tar.xz ] ||
        { echo "linux-source-6.1 is missing"; return; }
    command -v mmdebstrap >/dev/null ||
        { echo "mmdebstrap is missing"; return; }
    enable_binfmt ||
        { echo "binfmt_misc cannot be mounted or qemu-arm enabled"; return; }
    services=$(sh "$top/scripts/openbmc-services.sh" check) ||
        { echo "OpenBMC's services cannot be built: $services"; return; }
}

installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

# -- the kernel ----------------------------------------------------------------

fragment="$arm/kernel/korv-bmc.config"

kmake() { # output folder, make arguments...
    o=$1
    shift
    # -pipe: the compiler hands its assembly to the assembler through a
    # pipe, not a temporary file on disk, for each object.
    nice make -C "$kbuild/linux-source-6.1" O="$o" ARCH=arm \
        CROSS_COMPILE=arm-linux-gnueabi- KCFLAGS=-pipe -j"$(nproc)" "$@"
}

# Where the kernel is built: its source and outputs are 1.6 GB of small
# files written once and removed once built, none of which needs to reach
# a disk, so in memory (/dev/shm) when it has room for them, /var/tmp
# otherwise. Either way an interrupted build resumes there (until the
# machine restarts, for /dev/shm).
kernel_build_folder() {
    if [ -n "$kbuild" ]; then
        echo "$kbuild"
        return
    fi
    free=$(df -k --output=avail /dev/shm 2>/dev/null | tail -n 1)
    if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
        [ "${free:-0}" -gt $((4 * 1024 * 1024)) ]; then
        echo /dev/shm/korv-kbuild
    else
        echo /var/tmp/korv-kbuild
    fi
}

# The kernel's source without its documentation (but the one Kconfig file
# the configuration reads from it); xz decompresses the archive's blocks
# on every core.
unpack_source() { # folder
    xz -dc -T0 /usr/src/linux-source-6.1.tar.xz |
        tar -C "$1" -x --exclude='linux-source-6.1/Documentation/[!K]*'
}

# Builds the kernel, its modules and the test modules in $kbuild and keeps
# their outputs in dest.
build_kernel() { # cache folder to fill
    dest=$1
    kbuild=$(kernel_build_folder)
    mkdir -p "$kbuild"
    if [ ! -f "$kbuild/linux-source-6.1/Makefile" ]; then
        rm -rf "$kbuild/linux-source-6.1" "$kbuild/out"
        unpack_source "$kbuild"
    fi
    # The configuration is the fragment on nothing: allnoconfig answers no
    # to every option the fragment does not name (KCONFIG_ALLCONFIG, as
    # merge_config.sh -n does), so the kernel builds what the board binds
    # and the image uses, not the hundreds of drivers of the SoC's
    # aspeed_g5_defconfig. It is made apart and replaces the build's only
    # when it differs: an interrupted build then resumes without
    # rebuilding.
    cfg="$kbuild/config"
    mkdir -p "$cfg" "$kbuild/out"
    kmake "$cfg" -s KCONFIG_ALLCONFIG="$fragment" allnoconfig
    cmp -s "$cfg/.config" "$kbuild/out/.config" ||
        cp "$cfg/.config" "$kbuild/out/.config"
    # Every line of the fragment must have been taken (a dependency left
    # out drops an option without a word).
    missing=$(grep -E '^(CONFIG_|# CONFIG_)' "$fragment" | while read -r line; do
        grep -qxF "$line" "$cfg/.config" || {
            # An option set off may also be absent altogether.
            case $line in
            "# CONFIG_"*)
                opt=${line#\# }
                opt=${opt%% *}
                if grep -q "^$opt=" "$cfg/.config"; then echo "$line"; fi
                ;;
            *) echo "$line" ;;
            esac
        }
    done)
    [ -z "$missing" ] || die "the kernel's configuration lacks: $missing"
    kmake "$kbuild/out" zImage modules >"$kbuild/build.log" 2>&1 ||
        { tail -n 30 "$kbuild/build.log" >&2; die "the kernel did not build"; }
    # The test modules, built against the tree just built.
    rm -rf "$kbuild/test-modules"
    cp -r "$arm/modules" "$kbuild/test-modules"
    kmake "$kbuild/out" M="$kbuild/test-modules" modules \
        >>"$kbuild/build.log" 2>&1 ||
        { tail -n 30 "$kbuild/build.log" >&2; die "the test modules did not build"; }
    work="$dest.tmp"
    rm -rf "$work"
    mkdir -p "$work/dts/include"
    kmake "$kbuild/out" -s INSTALL_MOD_PATH="$work/modules" \
        INSTALL_MOD_STRIP=1 modules_install >/dev/null
    kmake "$kbuild/out" -s INSTALL_MOD_PATH="$work/modules" \
        INSTALL_MOD_STRIP=1 M="$kbuild/test-modules" modules_install >/dev/null
    cp "$kbuild/out/arch/arm/boot/zImage" "$kbuild/out/.config" "$work/"
    cat "$kbuild/out/include/config/kernel.release" >"$work/kernel-release"
    # What the board's device tree includes.
    dts="$kbuild/linux-source-6.1/arch/arm/boot/dts"
    cp "$dts/aspeed-ast2500-evb.dts" "$dts/aspeed-g5.dtsi" \
        "$dts/openbmc-flash-layout.dtsi" "$work/dts/"
    cp -r "$kbuild/linux-source-6.1/include/dt-bindings" "$work/dts/include/"
    mv "$work" "$dest"
    rm -rf "$kbuild"
}
# -- end of the kernel -------------------------------------------------------

# -- the root file system ----------------------------------------------------

packages() { grep -v '^#' "$arm/base-packages"; }

# Debian's armel root file system (bookworm and its updates: the security
# archive carries no armel) and its static busybox, for the initrd.
build_rootfs() { # cache folder to fill
    dest=$1
    work="$dest.tmp"
    rm -rf "$work"
    mkdir -p "$work/busybox"
    mmdebstrap --quiet --mode=root --arch=armel --variant=minbase \
        --include="$(packages | paste -sd, -)" \
        --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        bookworm "$work/rootfs" \
        "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
        >"$work/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
    (cd "$work/busybox" && apt-get download -q busybox-static:armel \
        >/dev/null 2>&1) || die "apt-get download busybox-static:armel failed"
    dpkg-deb -x "$work"/busybox/busybox-static_*.deb "$work/busybox/tree"
    cp "$work/busybox/tree/bin/busybox" "$work/busybox.static"
    rm -rf "$work/busybox"
    mv "$work" "$dest"
}
# -- end of the root file system ---------------------------------------------

# -- the cache keys: every package version a cached part is made of and
# the files that say how it is made ------------------------------------------

# Prints "package version" for each package (one apt-cache run: each
# costs seconds).
candidates() { # package...
    apt-cache policy "$@" | awk '
        /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
        /^ *Candidate:/ { print name, $2 }'
}

kernel_key() {
    {
        printf 'linux-source-6.1 %s\n' "$(installed linux-source-6.1)"
        printf 'gcc-arm-linux-gnueabi %s\n' "$(installed gcc-12-arm-linux-gnueabi)"
        cat "$fragment" "$arm"/modules/*
        sed -n '/^# -- the kernel --/,/^# -- end of the kernel/p' "$0"
    } | sha256sum | cut -c1-16
}

rootfs_key() {
    {
        # shellcheck disable=SC2046
        candidates $(packages | sed 's/$/:armel/') busybox-static:armel
        cat "$arm/base-packages"
        sed -n '/^# -- the root file system --/,/^# -- end of the root/p' "$0"
    } | sha256sum | cut -c1-16
}

# Brings a cached part up to date: prints its folder.
cached() { # kind (kernel, rootfs), key, builder, what
    dest="$cache/$1-$2"
    # One build of a part at a time: another run waits here and then finds
    # it built (this runs in its own subshell, which holds the lock).
    mkdir -p "$cache"
    exec 9>"$cache/.$1.lock"
    flock 9
    if [ -f "$dest/.done" ]; then
        say "cached $4: $dest" >&2
    else
        say "building $4 (cold)" >&2
        started=$(date +%s)
        "$3" "$dest" >&2
        : >"$dest/.done"
        say "$4: $(($(date +%s) - started)) s" >&2
        # Older ones are of no use once their inputs have moved on.
        for old in "$cache/$1"-*; do
            [ "$old" = "$dest" ] || rm -rf "$old"
        done
    fi
    echo "$dest"
}

# The initrd: Debian's static busybox and our /init (the kernel has the
# SD card, ext4 and overlayfs built in).
build_initrd() { # busybox, output
    ird=$(mktemp -d)
    mkdir -p "$ird/bin" "$ird/proc" "$ird/sys" "$ird/dev" "$ird/root"
    cp "$1" "$ird/bin/busybox"
    cp "$arm/init" "$ird/init"
    (cd "$ird" && find . | cpio -o -H newc --quiet) | gzip -1 >"$2"
    rm -rf "$ird"
}

# The board's device tree, compiled against the kernel's AST2500 sources.
build_dtb() { # kernel outputs, output
    cpp -nostdinc -undef -D__DTS__ -x assembler-with-cpp -I "$1/dts" \
        -I "$1/dts/include" "$arm/board/aspeed-bmc-korv.dts" |
        dtc -q -I dts -O dtb -o "$2" -
}

# The project's armel build (ARMv5TE code, which the ARM1176 runs), as
# the image recipe makes it.
build_project() { # destdir
    dir="$top/build-arm-bmc-target"
    if [ -f "$dir/build.ninja" ]; then
        meson setup --reconfigure "$dir" >/dev/null
    else
        meson setup "$dir" --cross-file "$top/cross/armel.ini" \
            -Dtests=disabled --prefix=/usr >/dev/null
    fi
    nice meson compile -C "$dir" >/dev/null
    meson install -C "$dir" --destdir "$1" --no-rebuild --quiet
}

# The device simulator for the armel tools (the project builds it for
# native test runs only), from the model sources its build names.
build_devsim() { # output file
    dev="$top/sim/devsim"
    sources=$(for f in "$dev"/*/meson.build; do
        sed -n "s/^devsim_model_sources += files(\(.*\))/\1/p" "$f" |
            tr -d "',\n" | tr ' ' '\n' | sed "s|^|$(dirname "$f")/|"
        echo
    done | grep '\.cpp$')
    # shellcheck disable=SC2086
    nice arm-linux-gnueabi-g++ -std=c++20 -O2 -shared -fPIC -D_GNU_SOURCE \
        -Wno-psabi -I"$dev" -o "$1" "$dev/devsim.cpp" $sources -ldl -pthread
}

# OpenBMC's services cross-built for armel (scripts/openbmc-services.sh,
# cached apart): prints their install root, a tree for the image's /.
openbmc_services() {
    root=$(nice sh "$top/scripts/openbmc-services.sh" build armel)
    [ -n "$root" ] || die "OpenBMC's services cannot be built here"
    echo "$root"
}

# Every library the services load is in the image (Debian's, theirs, or
# one their install root adds): one missing would show only as a unit
# failing on the BMC.
check_libraries() { # image tree, install root
    missing=$(find "$2" -type f -exec readelf -d {} + 2>/dev/null |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort -u |
        while read -r lib; do
            for dir in usr/lib usr/lib/arm-linux-gnueabi; do
                [ -e "$1/$dir/$lib" ] && continue 2
            done
            echo "$lib"
        done | paste -sd ' ')
    [ -z "$missing" ] ||
        die "the image lacks what OpenBMC's services load: $missing"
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
    # The cached parts do not depend on each other. The root file system
    # (downloads, and qemu-user on one core) is made beside the kernel and
    # the services, which keep both cores busy; warm, each only prints its
    # folder.
    parts=$(mktemp -d)
    (cached rootfs "$(rootfs_key)" build_rootfs \
        "the root file system (mmdebstrap, armel through qemu-user)" \
        >"$parts/rootfs") &
    rootfs_job=$!
    kernel=$(cached kernel "$(kernel_key)" build_kernel \
        "the kernel (about 7 min on an idle 2-core machine)")
    services=$(openbmc_services)
    wait "$rootfs_job" || die "the root file system was not made"
    base=$(cat "$parts/rootfs")
    rm -rf "$parts"
    kr=$(cat "$kernel/kernel-release")
    mkdir -p "$out"
    stage="$out/stage"
    rm -rf "$stage" "$out/project"
    say "project (armel, -Dtests=disabled)"
    build_project "$out/project"
    # The image's tree: hard links to the cached one, the project and the
    # test material copied over (replacing, never writing through a link).
    cp -al "$base/rootfs" "$stage"
    put "$out/project" "$stage"
    put "$services" "$stage"
    check_libraries "$stage" "$services"
    mkdir -p "$stage/opt/korv-sim" "$stage/opt/korv-arm"
    build_devsim "$stage/opt/korv-sim/libdevsim.so"
    # The stand-ins of what OpenBMC has no service for: the platform's
    # power control and the tests' own signal source.
    mkdir -p "$stage/opt/korv-sim/standins"
    for script in standin.py power_control.py signal_source.py; do
        cp "$top/sim/standins/$script" "$stage/opt/korv-sim/standins/"
    done
    put "$arm/tests" "$stage/opt/korv-arm"
    # The virtual BMCs' shared test library, beside the tests.
    cp "$top/sim/harness/bmcnames.py" "$top/sim/harness/bmclib.py" \
        "$top/sim/harness/sandboxes.py" "$stage/opt/korv-arm/"
    cp "$arm/scene.sh" "$arm/serial-gpio.sh" "$stage/opt/korv-arm/"
    # The stand-ins' units and bus policy; the units of OpenBMC's settings
    # and inventory services (which ship none), the board's fans announced
    # to the inventory and the board's bus policy for OpenBMC's services:
    # all as the booted container has them (made apart and put, never
    # written through a link to the cached tree). The logging service,
    # the object mapper and phosphor-hwmon (its template unit, started by
    # its udev rule for each hwmon device its configuration names) come
    # with their own.
    rm -rf "$out/units"
    python3 "$top/sim/harness/standin_units.py" "$out/units" \
        power-control signal-source
    python3 "$top/sim/harness/openbmc_units.py" "$out/units" /usr/bin
    put "$out/units" "$stage"
    rm -rf "$out/units"
    # The CPLD helpers the native board tests use, and the sample design.
    cp "$top/bmc/jed_flash/test/jed_board.py" "$stage/opt/korv-arm/"
    mkdir -p "$stage/opt/korv-arm/data"
    cp "$top/bmc/jed_flash/test/data/lcmxo2-2000hc.jed" \
        "$stage/opt/korv-arm/data/"
    put "$arm/rootfs" "$stage"
    # The kernel's modules (i2c-stub, softdog, the test driver).
    rm -rf "$stage/usr/lib/modules"
    mkdir -p "$stage/usr/lib/modules"
    cp -r "$kernel/modules/lib/modules/$kr" "$stage/usr/lib/modules/"
    depmod -b "$stage" "$kr"
    # The commands the daemons start: the board's LED script and Debian's
    # busybox watchdog.
    rm -f "$stage/usr/bin/ctrl-error-led.sh" "$stage/usr/sbin/watchdog"
    cp "$top/sim/standins/ctrl-error-led.sh" "$stage/usr/bin/ctrl-error-led.sh"
    ln -s /bin/busybox "$stage/usr/sbin/watchdog"
    # The daemons are enabled by their [Install] sections, as the recipe's
    # SYSTEMD_AUTO_ENABLE does; so are OpenBMC's services, the stand-ins
    # and the test units.
    # (Files of the cached tree are replaced, never written through.)
    rm -f "$stage/etc/machine-id" "$stage/etc/hostname"
    echo korv-bmc >"$stage/etc/hostname"
    # A root login without password on the console (the shell mode).
    sed -i 's/^root:[^:]*:/root::/' "$stage/etc/shadow"
    systemctl --root="$stage" enable policy_agent.service \
        fault_led_monitor.service cooling_governor.service \
        xyz.openbmc_project.Settings.service \
        xyz.openbmc_project.Logging.service \
        xyz.openbmc_project.Inventory.Manager.service \
        korv-fan-presence.service xyz.openbmc_project.ObjectMapper.service \
        korv-power-control.service korv-signal-source.service \
        korv-serial-gpio.service \
        korv-arm-tests.service korv-arm-scene.service \
        >/dev/null 2>&1
    systemctl --root="$stage" set-default multi-user.target >/dev/null 2>&1
    # The project's system users, made when the image is built (as the
    # recipe's image does) rather than at first boot.
    systemd-sysusers --root="$stage" >/dev/null
    printf 'KORV_KERNEL=%s\n' "$kr" >"$stage/opt/korv-arm/kernel"
    say "image"
    cp "$kernel/zImage" "$out/zImage"
    build_initrd "$base/busybox.static" "$out/initrd.img"
    build_dtb "$kernel" "$out/board.dtb"
    rm -f "$out/rootfs.ext4"
    mke2fs -q -t ext4 -d "$stage" -L root "$out/rootfs.ext4" 2G
    rm -rf "$stage"
    say "ready: $out"
}

cmd_boot() { # mode
    for f in zImage initrd.img board.dtb rootfs.ext4; do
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
