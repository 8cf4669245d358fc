#!/usr/bin/env bash
# Builds decode_fuzzer with clang 14 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# writes the seed corpus and fuzzes Decode for FUZZ_SECONDS (default 60). Fails on any crash,
# leak, sanitizer report or broken round trip.
#   fuzz/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus" "$out/artifacts"

cxx=clang++-14
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Isrc -I.)
sanitize=-fsanitize=address,undefined
sources=(src/platform/codec/type.cc src/platform/codec/wire.cc src/platform/codec/registry.cc
         src/platform/codec/encoder.cc src/platform/codec/decoder.cc
         src/platform/codec/timeform.cc src/app/models.cc)
absl_libs=$(pkg-config --libs absl_status absl_statusor absl_strings \
            absl_time absl_flat_hash_map absl_flat_hash_set)

# shellcheck disable=SC2086
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  fuzz/decode_fuzzer.cc "${sources[@]}" $absl_libs -o "$out/decode_fuzzer"
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "$sanitize" fuzz/make_seeds.cc "${sources[@]}" $absl_libs \
  -o "$out/make_seeds"
"$out/make_seeds" "$out/corpus"

# The fuzzer keeps what it learns in the corpus directory; a crash leaves its input in
# artifacts/ and ends the run with a non-zero status. A single allocation above 64 MB counts
# as a crash: no input of at most 64 KB may need one.
set +e
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "$out/decode_fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=64 \
  -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" >"$out/fuzz.log" 2>&1
status=$?
set -e
grep -v '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\)\|# Uses: ' "$out/fuzz.log" | tail -n 40
if [ "$status" -ne 0 ]; then
  echo "fuzz: decode_fuzzer failed (status $status); see $out/fuzz.log and $out/artifacts/" >&2
  exit 1
fi
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/fuzz.log" | grep -o '[0-9]*$')
echo "fuzz: decode_fuzzer ran ${runs:-?} inputs in ${seconds}s, no crash"
