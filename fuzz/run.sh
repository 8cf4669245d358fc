#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/CMakeLists.txt with clang 14 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer over the whole build) and fuzzes each for FUZZ_SECONDS (default
# 50; the three together about 4 minutes with their build on 2 cores):
#   decode_fuzzer     Decode of the stored records (seed corpus from make_seeds)
#   blacklist_fuzzer  DecodeBlackList of OA answers (seeds in fuzz/seeds/blacklist)
#   token_fuzzer      TokenCheck (seeds in fuzz/seeds/token)
# Fails on any crash, leak, sanitizer report or broken property; prints each target's count of
# executed inputs.
#   fuzz/run.sh [build-dir]        (JOBS: parallel compiles, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-50}

mkdir -p "$out/artifacts"
if ! { CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -G Ninja -DDULM_FUZZ=ON \
         -DDULM_SANITIZE="address;undefined" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 &&
       cmake --build "$out" -j "${JOBS:-$(nproc)}" --target fuzzers; } >"$out/build.log" 2>&1; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$out/build.log" | tail -n 40
  echo "fuzz: the build failed; see $out/build.log" >&2
  exit 1
fi
bin="$out/fuzz"

rm -rf "$out/corpus"
mkdir -p "$out/corpus/decode_fuzzer"
"$bin/make_seeds" "$out/corpus/decode_fuzzer"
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
    "$bin/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=64 \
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
