#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs them.
#
#   scripts/fuzz.sh                      bounded runs of every target (the
#                                        test command's fuzz stage)
#   scripts/fuzz.sh --campaign [SECONDS] [TARGET]
#                                        a long campaign (default one hour
#                                        per target) that grows the corpus in
#                                        build-fuzz/campaign/<target>; add a
#                                        crash it finds to the target's
#                                        fuzz/<target>/corpus as a regression
#                                        input, with the fix
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=build-fuzz

coverage=-fsanitize=fuzzer-no-link
if [ -f "$dir/build.ninja" ]; then
    reconfigure=--reconfigure
else
    reconfigure=
fi
CC=clang CXX=clang++ meson setup $reconfigure "$dir" \
    -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debugoptimized \
    -Dcpp_args="$coverage" -Dc_args="$coverage" >/dev/null

targets=$(meson introspect "$dir" --targets |
    python3 -c 'import json,sys
for t in json.load(sys.stdin):
    if t["name"].startswith("fuzz_") and t["type"] == "executable":
        print(t["filename"][0])')
if [ -z "$targets" ]; then
    echo "fuzz: no targets" >&2
    exit 1
fi
# shellcheck disable=SC2086
meson compile -C "$dir" $(for t in $targets; do
    realpath --relative-to="$top/$dir" "$t"; done)

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

if [ "${1:-}" != "--campaign" ]; then
    meson test -C "$dir" --no-rebuild --suite fuzz --print-errorlogs
    exit 0
fi

seconds=${2:-3600}
only=${3:-}
for exe in $targets; do
    name=$(basename "$exe")
    [ -z "$only" ] || [ "$name" = "$only" ] || [ "$name" = "fuzz_$only" ] ||
        continue
    src=$(dirname "$(realpath --relative-to="$top/$dir" "$exe")")
    grown="$dir/campaign/$name"
    mkdir -p "$grown"
    echo "fuzz: campaign of $name for $seconds s, corpus in $grown"
    "$exe" -max_total_time="$seconds" -artifact_prefix="$grown/" \
        "$grown" "$top/$src/corpus"
done
