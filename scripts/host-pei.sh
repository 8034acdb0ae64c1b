#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The host module in a real PEI phase: OVMF's IA32 firmware, built by
# EDK II from Debian's edk2 source package with KorvPei and the two test
# PEIMs of host/pei-phase in its PEI firmware volume, booted under
# qemu-system-i386 with a KCS IPMI device whose requests reach a BMC
# receiver that checks every byte.
#
#   ./scripts/host-pei.sh deps    install the packages it needs
#   ./scripts/host-pei.sh check   say whether this machine can run it
#   ./scripts/host-pei.sh build   build the images and the modules on their
#                                 own (IA32 and X64) into build-host-pei/
#   ./scripts/host-pei.sh test    boot the images, check the requests and
#                                 the debug logs, end with "N passed,
#                                 N failed"
#
# Cached under /var/cache/korv-host-pei: the unpacked source with its
# BaseTools, keyed on the source package's version; its build tree, keyed
# on that version and on how the platform is made (ovmf_platform.py and
# this script's build flags). KorvPei and the test PEIMs are not part of
# the key: every build compiles them afresh. Run as root on Debian 12.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
pei="$top/host/pei-phase"
out="$top/build-host-pei"
cache=${KORV_PEI_CACHE:-/var/cache/korv-host-pei}
mirror=${KORV_PEI_MIRROR:-http://deb.debian.org/debian}
security=${KORV_PEI_SECURITY:-http://deb.debian.org/debian-security}

packages="nasm acpica-tools uuid-dev build-essential python3 dpkg-dev
    xz-utils qemu-system-x86 util-linux"

say() { printf 'host-pei: %s\n' "$*"; }
die() {
    say "$*" >&2
    exit 1
}

# -- can this machine run it? -----------------------------------------------

why_not() {
    for tool in bash gcc make nasm iasl python3 dpkg-source flock \
        qemu-system-i386; do
        command -v "$tool" >/dev/null ||
            { echo "$tool is missing (run $0 deps)"; return; }
    done
    [ -e /usr/include/uuid/uuid.h ] ||
        { echo "uuid-dev is missing (run $0 deps)"; return; }
    for device in isa-ipmi-kcs ipmi-bmc-extern isa-debug-exit; do
        qemu-system-i386 -device help 2>/dev/null | grep -q "\"$device\"" ||
            { echo "this QEMU has no $device device"; return; }
    done
}

cmd_deps() {
    need=
    for pkg in $packages; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
            grep -q '^install ok installed$' || need="$need $pkg"
    done
    [ -n "$need" ] || return 0
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=900 update -q || true
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=900 install -y -q \
        --no-install-recommends $need
}

# -- the source ---------------------------------------------------------------

# apt with lists of its own that hold the archive's source packages, so
# the machine's sources are left as they are.
apt_dir="$cache/apt"
apt_opts="-o Dir::Etc::SourceList=$apt_dir/sources.list
    -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$apt_dir/lists
    -o Dir::Cache=$apt_dir/cache -o APT::Sandbox::User=root"

source_lists() {
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list" <<EOF
deb-src $mirror bookworm main
deb-src $mirror bookworm-updates main
deb-src $security bookworm-security main
EOF
    # Refreshed once a day; a failed refresh keeps the lists there are.
    stamp="$apt_dir/updated"
    if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
        # shellcheck disable=SC2086
        if apt-get $apt_opts update -q >"$apt_dir/update.log" 2>&1; then
            touch "$stamp"
        elif [ ! -e "$stamp" ]; then
            cat "$apt_dir/update.log" >&2
            die "cannot read the archive's source package lists"
        fi
    fi
}

# The newest edk2 source version the archive has, e.g. 2022.11-6+deb12u2.
source_version() {
    best=
    # shellcheck disable=SC2086
    for v in $(apt-cache $apt_opts showsrc edk2 | sed -n 's/^Version: //p'); do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
            best=$v
        fi
    done
    echo "$best"
}

# Unpacks the source and builds BaseTools into a folder of its own.
build_source() { # version, folder
    version=$1 dest=$2
    work="$dest.tmp"
    rm -rf "$work"
    mkdir -p "$cache/src" "$work"
    say "edk2 $version: source"
    # shellcheck disable=SC2086
    (cd "$cache/src" && apt-get $apt_opts source --download-only -q \
        "edk2=$version" >"$work.log" 2>&1) ||
        { cat "$work.log" >&2; die "apt-get source edk2=$version failed"; }
    dpkg-source -x "$cache/src/edk2_${version#*:}.dsc" "$work/tree" \
        >>"$work.log" 2>&1 ||
        { tail -n 20 "$work.log" >&2; die "dpkg-source -x failed"; }
    say "edk2 $version: BaseTools"
    make -C "$work/tree/BaseTools" -j "$(nproc)" >>"$work.log" 2>&1 ||
        { tail -n 30 "$work.log" >&2; die "BaseTools did not build"; }
    mv "$work/tree" "$dest"
    rm -rf "$work" "$work.log"
}

# -- the build ------------------------------------------------------------------

# The EDK II environment for the tree (edksetup.sh is for bash): our
# packages on PACKAGES_PATH.
edk2() { # tree, command...
    tree=$1
    shift
    (
        cd "$tree"
        unset WORKSPACE EDK_TOOLS_PATH CONF_PATH
        export PYTHON_COMMAND=/usr/bin/python3
        export PACKAGES_PATH="$tree:$top/host:$pei"
        # The tools' paths are kept in Conf/BuildEnv.sh: make it anew.
        rm -f Conf/BuildEnv.sh
        # edksetup.sh reads the positional parameters: none for it.
        exec bash -c 'command=("$@"); set --
            . ./edksetup.sh >/dev/null && exec "${command[@]}"' edk2 "$@"
    )
}

ovmf_flags="-p OvmfPkg/OvmfPkgIa32.dsc -a IA32 -t GCC5 -b DEBUG
    -D BUILD_SHELL=FALSE -D SECURE_BOOT_ENABLE=FALSE -D SMM_REQUIRE=FALSE
    -D TPM1_ENABLE=FALSE -D TPM2_ENABLE=FALSE"

# What the cached build tree depends on besides the source.
platform_key() {
    {
        cat "$pei/ovmf_platform.py"
        echo "$ovmf_flags"
    } | sha256sum | cut -c1-16
}

run_build() { # tree, log, build arguments...
    tree=$1 log=$2
    shift 2
    # shellcheck disable=SC2086
    if ! edk2 "$tree" build -n "$(nproc)" "$@" >"$log" 2>&1; then
        # The compiler's errors and the build tool's (error 7000:, error
        # F001:), not the command lines with -Werror.
        grep -E ': error|error [0-9A-Z]+:' "$log" | tail -n 20 >&2
        die "EDK II build failed: $log"
    fi
}

cmd_build() {
    reason=$(why_not)
    [ -z "$reason" ] || die "cannot build the PEI-phase images: $reason"
    mkdir -p "$cache" "$out"
    exec 9>"$cache/lock"
    flock 9
    source_lists
    version=$(source_version)
    [ -n "$version" ] || die "no edk2 source package in the archive's lists"
    tree="$cache/edk2-${version#*:}"
    if [ -d "$tree/BaseTools/Source/C/bin" ]; then
        say "cached edk2 $version and BaseTools: $tree"
    else
        build_source "$version" "$tree"
        for old in "$cache"/edk2-*; do
            [ "$old" = "$tree" ] || rm -rf "$old"
        done
    fi
    key=$(platform_key)
    if [ "$(cat "$tree/.korv-platform" 2>/dev/null)" != "$key" ]; then
        say "platform $key: KorvPei and the test PEIMs added to OVMF (a cold build, about a minute)"
        rm -rf "$tree/Build" "$tree/.korv-platform"
        python3 "$pei/ovmf_platform.py" "$tree/OvmfPkg/OvmfPkgIa32.dsc" \
            "$tree/OvmfPkg/OvmfPkgIa32.fdf"
        echo "$key" >"$tree/.korv-platform"
    else
        say "cached build tree of platform $key"
    fi
    # KorvPei and the test PEIMs are compiled afresh on every build: make
    # goes by file times, and the file of another checkout, or one checked
    # out again, can be older than the object made from a different text.
    for dir in OvmfIa32/DEBUG_GCC5/IA32 KorvTestPkg/DEBUG_GCC5/IA32 \
        KorvTestPkg/DEBUG_GCC5/X64; do
        rm -rf "$tree/Build/$dir/KorvPei" "$tree/Build/$dir/KorvTestPkg"
    done
    fv="$tree/Build/OvmfIa32/DEBUG_GCC5/FV"
    say "OVMF IA32, KorvPei dispatched with memory installed"
    # shellcheck disable=SC2086
    run_build "$tree" "$out/build-ovmf.log" $ovmf_flags
    cp "$fv/OVMF.fd" "$out/ovmf.fd"
    say "OVMF IA32, KorvPei dispatched before memory"
    # shellcheck disable=SC2086
    run_build "$tree" "$out/build-ovmf-early.log" $ovmf_flags \
        -D KORV_PEI_EARLY=TRUE
    cp "$fv/OVMF.fd" "$out/ovmf-early.fd"
    say "KorvPei and the test PEIMs on their own, IA32 and X64"
    run_build "$tree" "$out/build-modules.log" \
        -p KorvTestPkg/KorvTestPkg.dsc -a IA32 -a X64 -t GCC5 -b DEBUG
    for arch in IA32 X64; do
        dir="$tree/Build/KorvTestPkg/DEBUG_GCC5/$arch"
        mkdir -p "$out/modules/$arch"
        cp "$dir/KorvPei.efi" "$out/modules/$arch/KorvPei.efi"
        sed -n 's/^CC_FLAGS = //p' "$dir/KorvPei/KorvPei/GNUmakefile" \
            >"$out/modules/$arch/cc-flags"
    done
    say "ready: $out"
}

cmd_test() {
    for f in ovmf.fd ovmf-early.fd; do
        [ -f "$out/$f" ] || die "no $out/$f (run $0 build first)"
    done
    exec /usr/bin/python3 "$pei/pei_test.py" "$out" "$@"
}

case ${1:-} in
deps) cmd_deps ;;
build) cmd_build ;;
test) shift; cmd_test "$@" ;;
check)
    reason=$(why_not)
    if [ -n "$reason" ]; then
        echo "the PEI-phase stage cannot run here: $reason"
        exit 1
    fi
    echo "the PEI-phase stage can run here"
    ;;
*)
    sed -n '3,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
