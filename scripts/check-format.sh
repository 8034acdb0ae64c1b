#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when a C or C++ source of the project differs from .clang-format.
set -eu
cd "$(dirname "$0")/.."
# (The emulated BMC's test kernel modules follow the kernel's own style.)
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' ':!sim/arm/modules/*.c')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
echo "formatting: $(echo "$files" | wc -l) files clean"
