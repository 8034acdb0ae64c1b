#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every BMC deliverable of a build must load exactly the shared libraries
# its design allows (the NEEDED entries of its dynamic section):
#   policy_agent, fault_led_monitor  libc and libsystemd (the parts of the
#                                    C++ run-time they use are linked in)
#   cooling_governor                 libc (POSIX threads are part of it)
#   jed_flash, boardreg, cpu_regview libc (cpu_regview may load libgcc_s
#                                    where floating point is soft, as in
#                                    the armel build: its helpers for
#                                    double arithmetic live there)
#   regulator_tool                   libc and libi2c
# The dynamic loader may be named beside libc. Usage: check-needed.sh
# [build folder], for the native, armhf and armel builds alike.
set -eu
build=${1:-build}

# <program> <libraries it must load> [+<libraries it may load>]
table='
bmc/policy_agent/policy_agent libc.so.6 libsystemd.so.0
bmc/fault_led_monitor/fault_led_monitor libc.so.6 libsystemd.so.0
bmc/cooling_governor/cooling_governor libc.so.6
bmc/jed_flash/jed_flash libc.so.6
bmc/boardreg/boardreg libc.so.6
bmc/cpu_regview/cpu_regview libc.so.6 +libgcc_s.so.1
bmc/regulator_tool/regulator_tool libc.so.6 libi2c.so.0
'

needed() { # program
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# Whether word is one of the words of list.
contains() { # list word
    case " $1 " in *" $2 "*) return 0 ;; esac
    return 1
}

status=0
while read -r exe libs; do
    [ -n "$exe" ] || continue
    if [ ! -f "$build/$exe" ]; then
        echo "missing: $build/$exe"
        status=1
        continue
    fi
    required=
    allowed=
    for lib in $libs; do
        case $lib in
        +*) allowed="$allowed ${lib#+}" ;;
        *) required="$required $lib" ;;
        esac
    done
    loaded=$(needed "$build/$exe" | tr '\n' ' ')
    fault=
    for lib in $loaded; do
        case $lib in ld-linux*) continue ;; esac
        contains "$required $allowed" "$lib" || fault="$fault $lib (not allowed)"
    done
    for lib in $required; do
        contains "$loaded" "$lib" || fault="$fault $lib (missing)"
    done
    if [ -n "$fault" ]; then
        echo "wrong libraries: $exe loads ${loaded% }:$fault"
        status=1
        continue
    fi
    echo "$exe: ${loaded% }"
done <<EOF
$table
EOF
exit $status
