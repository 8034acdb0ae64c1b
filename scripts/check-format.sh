#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when a C or C++ source of the project differs from .clang-format.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
echo "formatting: $(echo "$files" | wc -l) files clean"
