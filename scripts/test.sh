#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs every test of the project, as root on Debian 12:
#   1. native build, unit tests and the tests on the virtual board
#      (then OpenBMC's settings, logging, sensor and inventory services
#      built from ../shared/openbmc, cached under /var/cache/korv-openbmc,
#      and the daemons beside them on the booted virtual BMC, systemd as
#      PID 1)
#   2. the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   3. the fan daemon under ThreadSanitizer
#   4. armhf cross build of every BMC deliverable, unit tests under qemu-arm;
#      the D-Bus daemons' size budget; the armhf build on a real kernel:
#      the emulated ASPEED BMC (QEMU ast2600-evb), its image cached under
#      /var/cache/korv-arm-bmc; the host module in OVMF's PEI phase under
#      qemu-system-i386, its EDK II build cached under /var/cache/korv-host-pei
#   5. the same native build with clang, its unit tests (the daemons'
#      link-time check among them)
#   6. libFuzzer targets (clang), a bounded number of runs each
#   7. installation layout (binaries and systemd units) and unit checks;
#      the target build without tests (with the daemons' link-time check),
#      a subset, the Yocto layer's recipe
#   8. the shared libraries each deliverable loads (native and armhf)
#   9. formatting of the C and C++ sources, licence identifiers of all sources
# Installs what it needs first. Build folders: build, build-sanitize,
# build-tsan, build-armhf, build-clang, build-fuzz, build-target,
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

step "OpenBMC's settings, logging, sensor and inventory services (cached build)"
started=$(date +%s)
if why=$("$top/scripts/openbmc-services.sh" check); then
    "$top/scripts/openbmc-services.sh" build
    echo "OpenBMC's services: $(($(date +%s) - started)) s"
elif [ "${CI:-}" = true ]; then
    echo "$why"
    exit 1
else
    echo "skipped: $why (the booted suite skips too)"
fi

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
"$top/scripts/check-size.sh" build-armhf

step "the emulated ASPEED BMC (QEMU ast2600-evb, the armhf build on a real kernel)"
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

step "the host module in OVMF's PEI phase (QEMU, KCS IPMI to a receiver that checks every byte)"
started=$(date +%s)
# Its own packages (EDK II's build tools, qemu-system-x86); what is still
# missing after that, check names.
"$top/scripts/host-pei.sh" deps || true
if why=$("$top/scripts/host-pei.sh" check); then
    "$top/scripts/host-pei.sh" build
    "$top/scripts/host-pei.sh" test
    echo "PEI phase: $(($(date +%s) - started)) s"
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

step "formatting"
"$top/scripts/check-format.sh"

step "licence identifiers"
"$top/scripts/check-spdx.sh"

printf '\nAll tests passed.\n'
