#!/usr/bin/env bash
# Walks the tree that make_tree.py made N times in a row with the page cache dropped before
# each (for the whole machine), and counts the walks that did not end within LIMIT seconds:
# a walk whose listing threads lose a wake-up never ends.
#
# usage: COLD=1 bench/walk/cold_walks.sh BUILD_DIR DATA_DIR [N [LIMIT]]
#   N defaults to 200, LIMIT to 60 seconds. BENCH overrides BUILD_DIR/dulm-walkbench (to run
#   an older build of it beside the new one).
set -euo pipefail
build=${1:?usage: cold_walks.sh BUILD_DIR DATA_DIR [N [LIMIT]]}
data=${2:?usage: cold_walks.sh BUILD_DIR DATA_DIR [N [LIMIT]]}
n=${3:-200}
limit=${4:-60}
bench=${BENCH:-$build/dulm-walkbench}
if [ "${COLD:-0}" != 1 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "cold walks skipped: they need COLD=1 and a writable /proc/sys/vm/drop_caches"
  exit 0
fi
hung=0
times=()
for ((i = 1; i <= n; i++)); do
  sync
  echo 3 >/proc/sys/vm/drop_caches
  t0=$(date +%s.%N)
  if timeout --signal=KILL "$limit" "$bench" "$data/bl-1000.json" "$data/tree" >/dev/null 2>&1; then
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')")
  else
    hung=$((hung + 1))
    echo "walk $i did not end within $limit s"
  fi
done
median=$(printf '%s\n' "${times[@]:-0}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "$bench: $n cold walks, $hung did not end within $limit s; median of the others $median s"
