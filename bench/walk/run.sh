#!/usr/bin/env bash
# Runs the walk benchmark and its peers on the tree that make_tree.py made, and prints each
# command with the best and the median of its elapsed seconds over REPS runs.
#
# usage: bench/walk/run.sh BUILD_DIR DATA_DIR [REPS]
#   BUILD_DIR holds dulm-walkbench and getdents-probe; DATA_DIR is make_tree.py's OUT.
# Warm-cache runs follow one untimed run of each command. Cold-cache runs (the page cache
# dropped before each) are made only where /proc/sys/vm/drop_caches can be written.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR DATA_DIR [REPS]}
data=${2:?usage: run.sh BUILD_DIR DATA_DIR [REPS]}
reps=${3:-5}
tree=$data/tree
bench=$build/dulm-walkbench
probe=$build/getdents-probe

# The first 50 patterns of the 1,000-row blacklist without a separator, as find -iname
# alternatives: a suffix match, as the agent's.
mapfile -t iname < <(python3 - "$data/bl-1000.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))["queryDiskIllegalSoftware"]["rows"]
pats = [p for r in rows for p in r["illegalSoftwareName"].split(",") if p and "/" not in p]
args = []
for p in pats[:50]:
    args += ["-o" if args else "(", "-iname", "*" + p.replace("[", "\\[").replace("*", "\\*")]
print("\n".join(args + [")"]))
PY
)

cold=0
if [ -w /proc/sys/vm/drop_caches ]; then cold=1; fi

# time_cmd LABEL MODE CMD...: MODE is warm or cold. Prints best and median of the elapsed
# time of the whole command, or, for dulm-walkbench, of the walk it reports (reading the
# blacklist file is not part of a check's walk; compiling it for matching is).
time_cmd() {
  local label=$1 mode=$2
  shift 2
  local times=()
  if [ "$mode" = warm ]; then "$@" >/dev/null 2>&1 || true; fi
  for ((i = 0; i < reps; i++)); do
    if [ "$mode" = cold ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
    local t0 t1 err
    t0=$(date +%s.%N)
    err=$("$@" 2>&1 >/dev/null || true)
    t1=$(date +%s.%N)
    if [[ "$*" == *dulm-walkbench* ]]; then
      times+=("$(echo "$err" | sed -n 's/.* seconds \([0-9.]*\).*/\1/p' | tail -1)")
    else
      times+=("$(echo "$t1 - $t0" | bc -l)")
    fi
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  local best median
  best=$(echo "$sorted" | head -1)
  median=$(echo "$sorted" | sed -n "$(((reps + 1) / 2))p")
  printf '%-10s %-5s best %6.3f s  median %6.3f s  %s\n' "$label" "$mode" "$best" "$median" "$*"
  RESULT_BEST=$best
}

echo "tree: $tree ($(nproc) processors, $reps runs each)"
time_cmd probe warm "$probe" "$tree"; probe_warm=$RESULT_BEST
time_cmd find warm find "$tree"; find_warm=$RESULT_BEST
time_cmd find50 warm find "$tree" "${iname[@]}" -print; find50_warm=$RESULT_BEST
for peer in bfs fdfind fd; do
  if command -v $peer >/dev/null; then
    case $peer in
      bfs) time_cmd bfs warm bfs "$tree" ;;
      *) time_cmd $peer warm $peer -uuu . "$tree" ;;
    esac
  fi
done
for rows in 10 1000 10000; do
  time_cmd t1-$rows warm "$bench" --full --threads 1 "$data/bl-$rows.json" "$tree"
  eval "t1_$rows=\$RESULT_BEST"
done
time_cmd default warm "$bench" --full "$data/bl-1000.json" "$tree"; par_warm=$RESULT_BEST
time_cmd probe2 warm taskset -c 0,1 "$probe" "$tree"; probe2_warm=$RESULT_BEST
time_cmd default2 warm taskset -c 0,1 "$bench" --full "$data/bl-1000.json" "$tree"
par2_warm=$RESULT_BEST

ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo
echo "--threads 1, 1,000 rows / probe:       $(ratio "$t1_1000" "$probe_warm")  (target <= 1.2)"
echo "find / --threads 1, 1,000 rows:        $(ratio "$find_warm" "$t1_1000")"
echo "find with 50 -iname / --threads 1:     $(ratio "$find50_warm" "$t1_1000")  (target >= 20)"
echo "10,000 rows / 10 rows (--threads 1):   $(ratio "$t1_10000" "$t1_10")  (target <= 1.2)"
echo "probe / default, warm:                 $(ratio "$probe_warm" "$par_warm")  (target >= 4)"
echo "probe / default, 2 cores, warm:        $(ratio "$probe2_warm" "$par2_warm")  (target >= 1.5)"

if [ $cold = 1 ]; then
  time_cmd probe cold "$probe" "$tree"; probe_cold=$RESULT_BEST
  time_cmd default cold "$bench" --full "$data/bl-1000.json" "$tree"; par_cold=$RESULT_BEST
  time_cmd probe2 cold taskset -c 0,1 "$probe" "$tree"; probe2_cold=$RESULT_BEST
  time_cmd default2 cold taskset -c 0,1 "$bench" --full "$data/bl-1000.json" "$tree"
  par2_cold=$RESULT_BEST
  echo "probe / default, cold:                 $(ratio "$probe_cold" "$par_cold")  (target >= 4)"
  echo "probe / default, 2 cores, cold:        $(ratio "$probe2_cold" "$par2_cold")  (target >= 1.5)"
else
  echo "cold-cache runs skipped: /proc/sys/vm/drop_caches is not writable here"
fi

echo
echo "peak memory (default, 10,000 rows):"
"$bench" --full "$data/bl-10000.json" "$tree" 2>&1 >/dev/null | sed 's/^/  /'
