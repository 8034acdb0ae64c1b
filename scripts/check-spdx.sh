#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every source file of the project (C, C++, headers, Python, shell and
# other scripts, meson files, unit files, EDK II module files, BitBake
# files) names its licence with an SPDX-License-Identifier line near its
# top. Data files (JEDEC designs, expected outputs, documents) are left as
# they are. Files come from git, tracked or new but not ignored, so a new
# source fails before it is committed.
#   check-spdx.sh [folder]   (default: the repository)
set -eu

top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

want='SPDX-License-Identifier: Apache-2.0'
# How far down the identifier may sit: after a shebang, or at the end of an
# EDK II file header.
near=20

is_source() { # path
    case $1 in
    *.c | *.h | *.cpp | *.hpp | *.py | *.sh | *.inf | *.dec | *.ini | \
        *.service | *.service.in | *.bb | *.bbappend | *.bbclass | *.inc | \
        *.ld | */conf/*.conf | meson.build | */meson.build | meson_options.txt | \
        meson.options)
        return 0
        ;;
    esac
    # Scripts without a suffix (.ci/run, stand-ins).
    [ "$(head -c 2 "$1")" = '#!' ]
}

status=0
checked=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files --cached --others --exclude-standard >"$list"
while IFS= read -r file; do
    [ -f "$file" ] || continue
    is_source "$file" || continue
    checked=$((checked + 1))
    expect=$want
    # The emulated BMC's test kernel modules are loaded into the GPL
    # kernel and carry its licence.
    case $file in
    sim/arm/modules/*.c) expect='SPDX-License-Identifier: GPL-2.0' ;;
    esac
    if ! head -n "$near" "$file" | grep -qF "$expect"; then
        echo "no '$expect' in the first $near lines: $file"
        status=1
    fi
done <"$list"

if [ "$checked" -eq 0 ]; then
    echo "no source files found under $top"
    exit 1
fi
[ $status -eq 0 ] && echo "SPDX identifiers: $checked sources checked"
exit $status
