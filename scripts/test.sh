#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs the tests of the project, as root on Debian 12:
#
#   scripts/test.sh               every stage, in order
#   scripts/test.sh STAGE...      only those stages, in the order given
#   scripts/test.sh --list        the stages, one a line, with what each runs
#
# A stage builds what it tests itself (incrementally, in build folders kept
# between runs: build, build-sanitize, build-tsan, build-armhf, build-armel,
# build-armhf-release, build-armel-release,
# build-clang, build-fuzz, build-target, build-subset), so each can run
# alone from a
# clean clone. Installs what it needs first.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# name|what it runs; the order is the order of a whole run.
stages='native|native build, unit tests and the tests on the virtual board
openbmc|OpenBMC'"'"'s settings, logging, sensor, inventory and object-mapper services built from ../shared/openbmc (cached under /var/cache/korv-openbmc)
booted|the daemons beside those services on the booted virtual BMC (systemd as PID 1)
sanitize|the native build and its tests under AddressSanitizer and UndefinedBehaviorSanitizer
tsan|the fan daemon'"'"'s threads under ThreadSanitizer
armhf|armhf cross build of every BMC deliverable, unit tests under qemu-arm, no instruction newer than ARMv7 (readelf -A), the D-Bus daemons'"'"' size limits (-O2 and -Os LTO)
armel|armel cross build (the AST2500'"'"'s ARM1176), unit tests under qemu-arm, no instruction newer than ARMv5TE (readelf -A), the D-Bus daemons'"'"' size limits (-O2 and -Os LTO)
arm-bmc|the emulated BMC, the board'"'"'s AST2500 (QEMU ast2500-evb): the armel build on the kernel'"'"'s real drivers (cached under /var/cache/korv-arm-bmc)
host-pei|the host module in OVMF'"'"'s PEI phase, KCS IPMI to a receiver that checks every byte (cached under /var/cache/korv-host-pei)
clang|the native build with clang, its unit tests (the daemons'"'"' link-time check among them)
fuzz|libFuzzer targets (clang), a bounded number of runs each from the committed corpora
install|installation layout (binaries and systemd units) and unit checks
target|the target build without tests (the daemons'"'"' link-time check), a subset, the Yocto layer'"'"'s recipe
needed|the shared libraries each deliverable loads (native, armhf, armel)
format|formatting of the C and C++ sources
spdx|licence identifiers of all sources'

names() { printf '%s\n' "$stages" | cut -d'|' -f1; }

if [ "${1:-}" = --list ]; then
    printf '%s\n' "$stages" | sed 's/|/\t/'
    exit 0
fi
for name in "$@"; do
    if ! names | grep -qx -- "$name"; then
        echo "test.sh: no stage \"$name\"; the stages are:" $(names) >&2
        exit 2
    fi
done

"$top/scripts/install-deps.sh"

step() { printf '\n==== %s\n' "$*"; }

setup() { # folder, options...
    dir=$1
    shift
    if [ -f "$dir/build.ninja" ]; then
        meson setup --reconfigure "$dir" "$@" >/dev/null
    else
        meson setup "$dir" "$@" >/dev/null
    fi
}

# Runs a cached stage whose script answers "check" with why this machine
# cannot run it: skipped with that reason, or a failure under CI=true.
cached_stage() { # label, script, commands...
    label=$1
    script=$2
    shift 2
    started=$(date +%s)
    if why=$("$script" check); then
        for command in "$@"; do
            "$script" "$command"
        done
        echo "$label: $(($(date +%s) - started)) s"
    elif [ "${CI:-}" = true ]; then
        echo "$why"
        exit 1
    else
        echo "skipped: $why"
    fi
}

# The tests on the virtual board mostly wait on the programs they run (the
# fan loops and the CPLD flows pace themselves in real time), and each runs
# in namespaces of its own, so they run side by side.
jobs=4

stage_native() {
    setup build
    meson compile -C build
    meson test -C build --num-processes $jobs --print-errorlogs \
        --no-suite booted
}

stage_openbmc() {
    cached_stage "OpenBMC's services" "$top/scripts/openbmc-services.sh" build
}

stage_booted() {
    setup build
    meson compile -C build
    meson test -C build --suite booted --print-errorlogs
}

stage_sanitize() {
    setup build-sanitize -Db_sanitize=address,undefined -Db_lundef=false \
        -Dbuildtype=debug
    meson compile -C build-sanitize
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ASAN_OPTIONS=detect_leaks=1 \
        meson test -C build-sanitize --num-processes $jobs --print-errorlogs
}

stage_tsan() {
    setup build-tsan -Db_sanitize=thread -Dbuildtype=debug
    meson compile -C build-tsan bmc/cooling_governor/cooling_governor \
        bmc/cooling_governor/test/cooling_control_test sim/devsim/devsim
    meson test -C build-tsan --no-rebuild --print-errorlogs \
        cooling_control cooling_governor_board
}

stage_armhf() {
    setup build-armhf --cross-file "$top/cross/armhf.ini"
    meson compile -C build-armhf
    meson test -C build-armhf --suite unit --print-errorlogs
    "$top/scripts/check-armhf.sh" build-armhf
    "$top/scripts/check-arm-arch.sh" build-armhf armhf
    release_build armhf
    "$top/scripts/check-size.sh" armhf build-armhf build-armhf-release
}

# The D-Bus daemons at the BMC image's release flags, for their size goal.
release_build() { # armhf or armel
    setup "build-$1-release" --cross-file "$top/cross/$1.ini" \
        -Doptimization=s -Db_lto=true
    meson compile -C "build-$1-release" bmc/policy_agent/policy_agent \
        bmc/fault_led_monitor/fault_led_monitor
}

stage_armel() {
    setup build-armel --cross-file "$top/cross/armel.ini"
    meson compile -C build-armel
    meson test -C build-armel --suite unit --print-errorlogs
    "$top/scripts/check-armhf.sh" build-armel
    "$top/scripts/check-arm-arch.sh" build-armel armel
    release_build armel
    "$top/scripts/check-size.sh" armel build-armel build-armel-release
}

stage_arm_bmc() {
    cached_stage "emulated BMC" "$top/scripts/arm-bmc.sh" build test
}

stage_host_pei() {
    # Its own packages (EDK II's build tools, qemu-system-x86); what is
    # still missing after that, check names.
    "$top/scripts/host-pei.sh" deps || true
    cached_stage "PEI phase" "$top/scripts/host-pei.sh" build test
}

stage_clang() {
    if [ -f build-clang/build.ninja ]; then
        meson setup --reconfigure build-clang >/dev/null
    else
        CC=clang CXX=clang++ meson setup build-clang >/dev/null
    fi
    meson compile -C build-clang
    meson test -C build-clang --suite unit --print-errorlogs
}

stage_fuzz() {
    "$top/scripts/fuzz.sh"
}

stage_install() {
    setup build
    meson compile -C build
    "$top/scripts/check-install.sh" build
}

stage_target() {
    "$top/scripts/check-target-build.sh"
}

stage_needed() {
    setup build
    meson compile -C build
    setup build-armhf --cross-file "$top/cross/armhf.ini"
    meson compile -C build-armhf
    setup build-armel --cross-file "$top/cross/armel.ini"
    meson compile -C build-armel
    "$top/scripts/check-needed.sh" build
    "$top/scripts/check-needed.sh" build-armhf
    "$top/scripts/check-needed.sh" build-armel
}

stage_format() {
    "$top/scripts/check-format.sh"
}

stage_spdx() {
    "$top/scripts/check-spdx.sh"
}

if [ $# -eq 0 ]; then
    set -- $(names)
fi
for name in "$@"; do
    step "$name: $(printf '%s\n' "$stages" | grep "^$name|" | cut -d'|' -f2)"
    "stage_$(echo "$name" | tr - _)"
done

printf '\nAll tests passed.\n'
