#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and fuzzes each for FUZZ_SECONDS (default 50; the three together about 3 minutes with their
# builds on 2 cores):
#   decode_fuzzer     Decode of the stored records (seed corpus from make_seeds)
#   blacklist_fuzzer  DecodeBlackList of OA answers (seeds in fuzz/seeds/blacklist)
#   token_fuzzer      TokenCheck (seeds in fuzz/seeds/token)
# Fails on any crash, leak, sanitizer report or broken property; prints each target's count of
# executed inputs.
#   fuzz/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-50}
mkdir -p "$out/artifacts"

cxx=clang++-14
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Isrc -I.)
sanitize=-fsanitize=address,undefined
fuzzer=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
codec=(src/platform/codec/type.cc src/platform/codec/wire.cc src/platform/codec/registry.cc
       src/platform/codec/encoder.cc src/platform/codec/decoder.cc
       src/platform/codec/timeform.cc src/app/models.cc)
text=(src/platform/textform/textform.cc src/platform/jsontext/jsontext.cc)
absl_libs=$(pkg-config --libs absl_status absl_statusor absl_strings \
            absl_time absl_flat_hash_map absl_flat_hash_set)

# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "${fuzzer[@]}" fuzz/decode_fuzzer.cc "${codec[@]}" $absl_libs \
  -o "$out/decode_fuzzer" &
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "$sanitize" fuzz/make_seeds.cc "${codec[@]}" $absl_libs \
  -o "$out/make_seeds" &
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "${fuzzer[@]}" fuzz/blacklist_fuzzer.cc src/oa/black_decode.cc \
  src/oa/json_reader.cc "${text[@]}" $absl_libs -lutf8proc -o "$out/blacklist_fuzzer" &
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" "${fuzzer[@]}" fuzz/token_fuzzer.cc src/oa/token.cc src/oa/json_reader.cc \
  src/platform/testing/jwt.cc \
  src/utils/file_read.cc src/utils/file.cc src/utils/oserror.cc "${text[@]}" $absl_libs \
  -lutf8proc -o "$out/token_fuzzer" &
wait %1 %2 %3 %4

rm -rf "$out/corpus"
mkdir -p "$out/corpus/decode_fuzzer"
"$out/make_seeds" "$out/corpus/decode_fuzzer"
for target in blacklist token; do
  cp -r "fuzz/seeds/$target" "$out/corpus/${target}_fuzzer"
done

# The fuzzer keeps what it learns in its corpus directory; a crash leaves its input in
# artifacts/ and ends the run with a non-zero status. A single allocation above 64 MB counts
# as a crash: no input of at most 64 KB may need one.
failed=0
for target in decode_fuzzer blacklist_fuzzer token_fuzzer; do
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=64 \
    -timeout=10 -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    "$out/corpus/$target" >"$out/$target.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    grep -v '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\)\|# Uses: ' "$out/$target.log" | tail -n 40
    echo "fuzz: $target failed (status $status); see $out/$target.log and $out/artifacts/" >&2
    failed=1
    continue
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$target.log" | grep -o '[0-9]*$')
  echo "fuzz: $target ran ${runs:-?} inputs in ${seconds}s, no crash"
done
exit "$failed"
