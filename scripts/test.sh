#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs every test of the project, as root on Debian 12:
#   1. native build, unit tests and the tests on the virtual board
#      (then the daemons on the booted virtual BMC, systemd as PID 1)
#   2. the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   3. the fan daemon under ThreadSanitizer
#   4. armhf and armel cross builds of every BMC deliverable, unit tests
#      under qemu-arm, no instruction newer than each target's architecture
#      (readelf -A); the D-Bus daemons' size budget; the armel build on the
#      board's own SoC: the emulated AST2500 BMC (QEMU ast2500-evb, our
#      kernel of Debian's source), its kernel and root file system cached
#      under /var/cache/korv-arm-bmc
#   5. the same native build with clang, its unit tests (the daemons'
#      link-time check among them)
#   6. libFuzzer targets (clang), a bounded number of runs each
#   7. installation layout (binaries and systemd units) and unit checks;
#      the target build without tests (with the daemons' link-time check),
#      a subset, the Yocto layer's recipe
#   8. the shared libraries each deliverable loads (native, armhf, armel)
#   9. formatting of the C and C++ sources, licence identifiers of all sources
# Installs what it needs first. Build folders: build, build-sanitize,
# build-tsan, build-armhf, build-armel, build-clang, build-fuzz, build-target,
# build-subset (kept between runs, so a second run is incremental).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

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

step "native build and tests"
setup build
meson compile -C build
# The tests on the virtual board mostly wait on the programs they run (the
# fan loops and the CPLD flows pace themselves in real time), and each runs
# in namespaces of its own, so they run side by side.
jobs=4
meson test -C build --num-processes $jobs --print-errorlogs --no-suite booted

step "the daemons on the booted virtual BMC (systemd as PID 1)"
meson test -C build --suite booted --print-errorlogs

step "sanitizers (address, undefined)"
setup build-sanitize -Db_sanitize=address,undefined -Db_lundef=false \
    -Dbuildtype=debug
meson compile -C build-sanitize
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ASAN_OPTIONS=detect_leaks=1 \
    meson test -C build-sanitize --num-processes $jobs --print-errorlogs

step "thread sanitizer (the fan daemon's threads on the simulated board)"
setup build-tsan -Db_sanitize=thread -Dbuildtype=debug
meson compile -C build-tsan bmc/cooling_governor/cooling_governor \
    bmc/cooling_governor/test/cooling_control_test sim/devsim/devsim
meson test -C build-tsan --no-rebuild --print-errorlogs \
    cooling_control cooling_governor_board

step "armhf cross build, unit tests under qemu-arm"
setup build-armhf --cross-file "$top/cross/armhf.ini"
meson compile -C build-armhf
meson test -C build-armhf --suite unit --print-errorlogs
"$top/scripts/check-armhf.sh" build-armhf
"$top/scripts/check-arm-arch.sh" build-armhf armhf
"$top/scripts/check-size.sh" build-armhf

step "armel cross build (the AST2500's ARM1176), unit tests under qemu-arm"
setup build-armel --cross-file "$top/cross/armel.ini"
meson compile -C build-armel
meson test -C build-armel --suite unit --print-errorlogs
"$top/scripts/check-armhf.sh" build-armel
"$top/scripts/check-arm-arch.sh" build-armel armel

step "the emulated BMC: the board's AST2500 (QEMU ast2500-evb), the armel build on its real drivers"
started=$(date +%s)
if why=$("$top/scripts/arm-bmc.sh" check); then
    "$top/scripts/arm-bmc.sh" build
    "$top/scripts/arm-bmc.sh" test
    echo "emulated BMC: $(($(date +%s) - started)) s"
elif [ "${CI:-}" = true ]; then
    echo "$why"
    exit 1
else
    echo "skipped: $why"
fi

step "clang build (native), unit tests"
if [ -f build-clang/build.ninja ]; then
    meson setup --reconfigure build-clang >/dev/null
else
    CC=clang CXX=clang++ meson setup build-clang >/dev/null
fi
meson compile -C build-clang
meson test -C build-clang --suite unit --print-errorlogs

step "fuzzing (libFuzzer, bounded runs from the committed corpora)"
"$top/scripts/fuzz.sh"

step "installation"
"$top/scripts/check-install.sh" build

step "target build (tests disabled), a subset, the layer's recipe"
"$top/scripts/check-target-build.sh"

step "shared libraries of the deliverables (native and armhf)"
"$top/scripts/check-needed.sh" build
"$top/scripts/check-needed.sh" build-armhf
"$top/scripts/check-needed.sh" build-armel

step "formatting"
"$top/scripts/check-format.sh"

step "licence identifiers"
"$top/scripts/check-spdx.sh"

printf '\nAll tests passed.\n'
