#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs a build into a scratch folder and checks the layout: every BMC
# program in the prefix's bin folder, the three daemons' units in systemd's
# unit folder naming those programs, and the units accepted by
# systemd-analyze verify with the installed programs in place.
set -eu
build=${1:-build}
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

meson install -C "$build" --destdir "$dest" --quiet

prefix=$(meson introspect "$build" --buildoptions |
    /usr/bin/python3 -c 'import json,sys; print([o["value"] for o in json.load(sys.stdin) if o["name"]=="prefix"][0])')
bindir="$prefix/bin"
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
status=0

for prog in policy_agent fault_led_monitor cooling_governor jed_flash \
    boardreg cpu_regview regulator_tool; do
    if [ -x "$dest$bindir/$prog" ]; then
        echo "installed: $bindir/$prog"
    else
        echo "not installed: $bindir/$prog"
        status=1
    fi
done

for daemon in policy_agent fault_led_monitor cooling_governor; do
    unit="$dest$unitdir/$daemon.service"
    if [ ! -f "$unit" ]; then
        echo "unit not installed: $unitdir/$daemon.service"
        status=1
        continue
    fi
    if ! grep -qx "ExecStart=$bindir/$daemon" "$unit"; then
        echo "unit $daemon.service does not start $bindir/$daemon"
        status=1
    fi
done

# The bus policies (the settings service's, the fault LED monitor's),
# where the system bus reads policies, each accepted by the bus daemon
# itself (a configuration that includes it).
for policy in /usr/share/dbus-1/system.d/korv-settings.conf \
    /usr/share/dbus-1/system.d/korv-fault-led-monitor.conf; do
    if [ ! -f "$dest$policy" ]; then
        echo "not installed: $policy"
        status=1
        continue
    fi
    rm -f "$dest/check.sock"
    printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
        "<busconfig><type>system</type><listen>unix:path=$dest/check.sock</listen><include>$dest$policy</include></busconfig>" \
        >"$dest/check.conf"
    if timeout 10 dbus-daemon --config-file="$dest/check.conf" --nofork \
        --print-address >/dev/null 2>"$dest/check.err" &
    then
        daemon=$!
        # The daemon parses its configuration before it listens.
        for _ in $(seq 50); do
            [ -S "$dest/check.sock" ] && break
            kill -0 $daemon 2>/dev/null || break
            sleep 0.1
        done
        if [ -S "$dest/check.sock" ]; then
            echo "bus policy accepted: $policy"
        else
            echo "bus policy refused: $policy: $(cat "$dest/check.err")"
            status=1
        fi
        kill $daemon 2>/dev/null || true
        wait $daemon 2>/dev/null || true
    fi
done

# systemd-analyze checks that each unit's program exists: run it where the
# installed programs are mounted at their real folder, in a private mount
# namespace so the machine is left alone.
unshare --mount --propagation private sh -c '
    set -eu
    mkdir -p "$2"
    mount --bind "$1$2" "$2"
    cd "$1$3"
    systemd-analyze verify --man=no ./policy_agent.service \
        ./fault_led_monitor.service ./cooling_governor.service
' verify "$dest" "$bindir" "$unitdir" || status=1
[ $status -eq 0 ] && echo "units verified: policy_agent fault_led_monitor cooling_governor"
exit $status
