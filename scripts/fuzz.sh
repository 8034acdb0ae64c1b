#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs them.
#
#   scripts/fuzz.sh                      bounded runs of every target (the
#                                        test command's fuzz stage)
#   scripts/fuzz.sh TARGET               the bounded run of one target, by
#                                        its folder's name under fuzz/
#   scripts/fuzz.sh --campaign [SECONDS] [TARGET]
#                                        a long campaign (default one hour
#                                        per target) that grows the corpus in
#                                        build-fuzz/campaign/<target>; add a
#                                        crash it finds to the target's
#                                        fuzz/<target>/corpus as a regression
#                                        input, with the fix
#   scripts/fuzz.sh --merge TARGET       adds to fuzz/<target>/corpus the
#                                        fewest inputs of the campaign's
#                                        corpus that bring new coverage
#                                        (the committed inputs all stay)
#
# The bounded runs take a fresh seed each time and print it; FUZZ_SEED
# repeats one. A target's fuzz/<target>/dictionary and fuzz/<target>/options
# (libFuzzer flags, one a line) are used by every kind of run. Files the
# fuzzer makes for itself go to build-fuzz/tmp, not /tmp.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=build-fuzz

coverage=-fsanitize=fuzzer-no-link
# Campaigns of several targets may start side by side: one configures and
# builds while the others wait, so none runs a half-written build.
mkdir -p "$dir"
exec 9>"$dir/.fuzz-build.lock"
flock 9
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
# shellcheck disable=SC2046
meson compile -C "$dir" $(for t in $targets; do
    realpath --relative-to="$top/$dir" "$t"; done)
flock -u 9
exec 9>&-

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
mkdir -p "$dir/tmp"
TMPDIR=$top/$dir/tmp
export TMPDIR

case "${1:-}" in
    --campaign)
        seconds=${2:-3600}
        only=${3:-}
        ;;
    --merge)
        only=${2:?"fuzz: --merge needs a target"}
        ;;
    "")
        meson test -C "$dir" --no-rebuild --suite fuzz --print-errorlogs
        exit 0
        ;;
    -*)
        echo "fuzz: unknown option $1" >&2
        exit 2
        ;;
    *)
        meson test -C "$dir" --no-rebuild --print-errorlogs "fuzz_${1#fuzz_}"
        exit 0
        ;;
esac

found=
for exe in $targets; do
    name=$(basename "$exe")
    [ -z "$only" ] || [ "$name" = "$only" ] || [ "$name" = "fuzz_$only" ] ||
        continue
    found=yes
    src=$top/$(dirname "$(realpath --relative-to="$top/$dir" "$exe")")
    grown="$dir/campaign/$name"
    mkdir -p "$grown"
    set --
    [ ! -f "$src/dictionary" ] || set -- "$@" -dict="$src/dictionary"
    if [ -f "$src/options" ]; then
        # shellcheck disable=SC2046
        set -- "$@" $(grep -v '^#' "$src/options")
    fi
    if [ -n "${seconds:-}" ]; then
        echo "fuzz: campaign of $name for $seconds s, corpus in $grown"
        "$exe" "$@" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$grown/" "$grown" "$src/corpus"
    else
        echo "fuzz: merging $grown into $src/corpus"
        "$exe" "$@" -merge=1 -merge_control_file="$dir/tmp/$name.merge" \
            "$src/corpus" "$grown"
        rm -f "$dir/tmp/$name.merge"
    fi
done
if [ -z "$found" ]; then
    echo "fuzz: no target ${only:-}" >&2
    exit 1
fi
