#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one libFuzzer target for a bounded number of inputs: every committed
# corpus input first (seeds and the regression inputs of past faults), then
# <runs> mutations from a fresh seed, printed so that a failure can be
# repeated (FUZZ_SEED=<seed> meson test ... runs that seed again). The
# target's dictionary and options file are used when it has them. New
# inputs and every file the run makes go to a scratch folder beside the
# executable (TMPDIR points there), so the committed corpus never changes
# under a test run and nothing is left in /tmp. A crash, a leak, a
# sanitizer report or a broken invariant ends the fuzzer with a non-zero
# status and leaves the input in the scratch folder, whose path is printed.
set -eu
exe=$1
corpus=$2
runs=$3
folder=$(dirname "$corpus")

seed=${FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
[ "$seed" -ne 0 ] || seed=1 # 0 would ask libFuzzer for a seed of its own
scratch=$(realpath "$(mktemp -d "$(dirname "$exe")/scratch.XXXXXX")")
echo "fuzz: $(basename "$exe"): corpus $corpus, $runs runs, seed $seed" \
    "(FUZZ_SEED=$seed repeats it), scratch $scratch"
set -- -runs="$runs" -seed="$seed" -print_final_stats=1 \
    -artifact_prefix="$scratch/"
[ ! -f "$folder/dictionary" ] || set -- "$@" -dict="$folder/dictionary"
if [ -f "$folder/options" ]; then
    # shellcheck disable=SC2046
    set -- "$@" $(grep -v '^#' "$folder/options")
fi
status=0
TMPDIR=$scratch "$exe" "$@" "$scratch" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
    echo "fuzz: $(basename "$exe") failed with status $status (seed $seed);" \
        "inputs kept in $scratch" >&2
    # Not the fuzzer's own status: libFuzzer ends a crash with 77, which
    # meson takes for a skipped test.
    exit 1
fi
rm -rf "$scratch"
