#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one libFuzzer target for a bounded number of inputs: every committed
# corpus input first (seeds and the regression inputs of past faults), then
# <runs> mutations. New inputs go to a scratch folder, so the committed
# corpus never changes under a test run. A crash, a leak, a sanitizer report
# or a broken invariant ends the fuzzer with a non-zero status and leaves
# the input in the scratch folder, whose path is printed.
set -eu
exe=$1
corpus=$2
runs=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
echo "fuzz: $(basename "$exe"): corpus $corpus, $runs runs, scratch $scratch"
status=0
"$exe" -runs="$runs" -seed=1 -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
    echo "fuzz: $(basename "$exe") failed with status $status; inputs kept in $scratch" >&2
    # Not the fuzzer's own status: libFuzzer ends a crash with 77, which
    # meson takes for a skipped test.
    exit 1
fi
rm -rf "$scratch"
