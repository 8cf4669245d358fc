#!/usr/bin/env bash
# The walk beside one busy loop per processor: dulm-walkbench at normal priority
# (--normal-priority) and at the reduced priority a check walks at, each with the busy loops
# at nice 0, and the walk alone for reference. Prints the best and the median of REPS rounds
# and the ratio reduced / normal (target: within 15).
#
# usage: bench/walk/priority.sh BUILD_DIR DATA_DIR [REPS]
#   DATA_DIR is make_tree.py's OUT; the 10-row blacklist is used.
set -euo pipefail
build=${1:?usage: priority.sh BUILD_DIR DATA_DIR [REPS]}
data=${2:?usage: priority.sh BUILD_DIR DATA_DIR [REPS]}
reps=${3:-3}
bench=$build/dulm-walkbench
cpus=$(nproc)

seconds() { "$@" 2>&1 >/dev/null | sed -n 's/.* seconds \([0-9.]*\).*/\1/p' | tail -1; }

busy=()
start_busy() {
  for ((i = 0; i < cpus; i++)); do
    nice -n 0 sh -c 'while :; do :; done' &
    busy+=($!)
  done
}
stop_busy() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT

declare -A times
cmd_alone="$bench --full $data/bl-10.json $data/tree"
cmd_normal="$bench --full --normal-priority $data/bl-10.json $data/tree"
cmd_reduced="$bench --full $data/bl-10.json $data/tree"
seconds $cmd_alone >/dev/null  # warm the cache
for ((r = 0; r < reps; r++)); do
  times[alone]+="$(seconds $cmd_alone) "
  start_busy
  times[normal]+="$(seconds $cmd_normal) "
  times[reduced]+="$(seconds $cmd_reduced) "
  stop_busy
done

declare -A best
echo "$cpus processors, $cpus busy loops at nice 0 (sh -c 'while :; do :; done'), best and median of $reps"
for l in alone normal reduced; do
  sorted=$(printf '%s\n' ${times[$l]} | sort -g)
  best[$l]=$(echo "$sorted" | head -1)
  printf '%-8s best %7.3f s  median %7.3f s\n' "$l" "${best[$l]}" \
    "$(echo "$sorted" | sed -n "$(((reps + 1) / 2))p")"
done
echo "commands: alone: $cmd_alone; normal (busy loops): $cmd_normal; reduced (busy loops): $cmd_reduced"
echo "reduced / normal beside busy loops: $(echo "scale=2; ${best[reduced]} / ${best[normal]}" | bc -l)  (target <= 15)"
