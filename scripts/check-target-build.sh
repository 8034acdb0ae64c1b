#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The build an image makes (what the layer's recipe runs):
#   1. -Dtests=disabled configures and builds with no GoogleTest, no device
#      simulator, no tests, benchmarks or host-module targets: only the
#      programs, from libsystemd, Boost headers and libi2c;
#   2. the D-Bus daemons' link-time check holds in that build: their own
#      link commands fail, naming the cause, when a source brings the C++
#      exception run-time back (bmc/dbus_common/test/test_link_check.py);
#   3. the layer's recipe matches that build (scripts/check-recipe.py, and
#      the checker's own tests), in its repository and copied alone;
#   4. a subset of the programs builds and installs only that subset.
# Build folders: build-target, build-subset (kept between runs).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

status=0
fail() {
    echo "target build: $*"
    status=1
}

setup() { # folder, options...
    dir=$1
    shift
    if [ -f "$dir/build.ninja" ]; then
        # Dependencies found by an earlier setup would otherwise stay in
        # the introspected list.
        meson configure --clearcache "$dir"
        meson setup --reconfigure "$dir" "$@" >/dev/null
    else
        meson setup "$dir" "$@" >/dev/null
    fi
}

programs="policy_agent fault_led_monitor cooling_governor jed_flash boardreg
cpu_regview regulator_tool"

# Names of the build's targets, its dependencies and its installed files.
targets() { meson introspect "$1" --targets | jq -r '.[].name' | sort; }
deps() { meson introspect "$1" --dependencies | jq -r '.[].name' | sort; }
installed() { meson introspect "$1" --installed | jq -r '.[]' | sort; }

# A target build: everything the image gets, nothing of the tests.
setup build-target -Dtests=disabled --prefix=/usr
meson compile -C build-target

if deps build-target | grep -qiE 'gtest|gmock'; then
    fail "GoogleTest is a dependency: $(deps build-target | tr '\n' ' ')"
fi
if grep -qiE 'gtest|gmock' build-target/compile_commands.json \
    build-target/build.ninja; then
    fail "GoogleTest is in the compile or link commands"
fi
for kind in tests benchmarks; do
    n=$(meson introspect build-target --"$kind" | jq length)
    [ "$n" -eq 0 ] || fail "$n $kind defined"
done
# Every target is a program or its core library, from the program's folder
# (no test/, sim/ or host/ folder).
meson introspect build-target --targets |
    jq -r '.[] | .defined_in' | sed "s|^$top/||" | sort -u >build-target/where
if grep -vE '^bmc/[a-z_]+/meson.build$' build-target/where; then
    fail "targets defined outside the programs' folders (above)"
fi
want_installed=$(for p in $programs; do echo "/usr/bin/$p"; done
    for d in policy_agent fault_led_monitor cooling_governor; do
        echo "/lib/systemd/system/$d.service"
    done
    # The legacy iptables lock file of the agent and the settings
    # service's bus policy (changes from root only); the monitor's own
    # user, the udev rule that hands it the LED and GPIO files and the bus
    # policy of the calls its user may make.
    echo /usr/lib/tmpfiles.d/policy_agent.conf
    echo /usr/share/dbus-1/system.d/korv-settings.conf
    echo /usr/lib/sysusers.d/fault_led_monitor.conf
    echo /lib/udev/rules.d/60-fault-led-monitor.rules
    echo /usr/share/dbus-1/system.d/korv-fault-led-monitor.conf)
if [ "$(installed build-target)" != "$(echo "$want_installed" | sort)" ]; then
    fail "installs $(installed build-target | tr '\n' ' ')"
fi
[ $status -eq 0 ] &&
    echo "target build: $(targets build-target | wc -l) targets, dependencies $(deps build-target | tr '\n' ' ')"

# The daemons' link-time check, in the build the recipe makes.
/usr/bin/python3 "$top/bmc/dbus_common/test/test_link_check.py" build-target ||
    fail "the daemons' link-time check (above)"

# The layer's recipe against that build.
/usr/bin/python3 "$top/scripts/test_check_recipe.py"
/usr/bin/python3 "$top/scripts/check-recipe.py" --build build-target ||
    status=1

# A subset: the fan daemon and the regulator tool only.
subset="cooling_governor regulator_tool"
off=""
for p in $programs; do
    case " $subset " in
    *" $p "*) ;;
    *) off="$off -D$p=false" ;;
    esac
done
# shellcheck disable=SC2086
setup build-subset -Dtests=disabled --prefix=/usr $off
meson compile -C build-subset
# The programs, their cores and the BMC programs' common library.
want_targets=$( (
    echo korv_common
    for p in $subset; do echo "$p"; echo "${p}_core"; done
) | sort)
if [ "$(targets build-subset)" != "$want_targets" ]; then
    fail "subset builds $(targets build-subset | tr '\n' ' ')"
fi
want_installed="/lib/systemd/system/cooling_governor.service
/usr/bin/cooling_governor
/usr/bin/regulator_tool"
if [ "$(installed build-subset)" != "$want_installed" ]; then
    fail "subset installs $(installed build-subset | tr '\n' ' ')"
fi
# Without a D-Bus daemon, libsystemd and Boost are not needed.
if deps build-subset | grep -qE '^(libsystemd|boost)$'; then
    fail "subset depends on $(deps build-subset | tr '\n' ' ')"
fi
[ $status -eq 0 ] &&
    echo "subset build: $(targets build-subset | tr '\n' ' ')"

# The same subset with the tests on configures the subset's tests only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2086
meson setup "$scratch/b" $off >/dev/null
tested=$(meson introspect "$scratch/b" --tests | jq -r '.[].name' | sort)
for p in policy_agent fault_led_monitor jed_flash boardreg cpu_regview; do
    if echo "$tested" | grep -q "^$p"; then
        fail "subset with tests has tests of $p"
    fi
done
echo "$tested" | grep -q '^regulator_tool' ||
    fail "subset with tests has no regulator_tool tests"

exit $status
