#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The main job: builds the project and runs the virtual board, our daemons
# and tools on a simulated BMC, showing what happens.
#   ./scripts/virtual-board.sh            play the scenario
#   ./scripts/virtual-board.sh --shell    a shell inside the virtual BMC
#   ./scripts/virtual-board.sh --only X   only the scenes whose name has X
#   ./scripts/virtual-board.sh --arm      the daemons' scene on the emulated
#                                         board's AST2500 (QEMU ast2500-evb, the
#                                         armel build on its real drivers)
# Run as root on Debian 12; installs what it needs first.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/install-deps.sh" >/dev/null
if [ "${1:-}" = "--arm" ]; then
    shift
    "$top/scripts/arm-bmc.sh" build
    exec "$top/scripts/arm-bmc.sh" scene "$@"
fi
if [ ! -f build/build.ninja ]; then
    meson setup build >/dev/null
fi
meson compile -C build >/dev/null
# OpenBMC's services for the booted BMC (cached; says so where their
# sources are missing, and the scenes are played without the booted BMC).
"$top/scripts/openbmc-services.sh" build >/dev/null

KORV_BUILD_DIR="$top/build" exec /usr/bin/python3 "$top/sim/board/run.py" "$@"
