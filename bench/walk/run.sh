#!/usr/bin/env bash
# Runs the walk benchmark and its peers on the tree that make_tree.py made, and prints each
# command with the best and the median of its elapsed seconds over REPS rounds, then the
# ratios the targets speak of.
#
# usage: bench/walk/run.sh BUILD_DIR DATA_DIR [REPS]
#   BUILD_DIR holds dulm-walkbench, getdents-probe and getdents-parallel-probe; DATA_DIR is
#   make_tree.py's OUT. PROBE_THREADS (default "4 8 15 20 30") are the thread counts the
#   parallel probe runs with on all processors; its best is the fifteen-core reference.
# Warm-cache runs follow one untimed run of each command. Cold-cache runs (the page cache
# dropped before each, for the whole machine) are made only with COLD=1 and where
# /proc/sys/vm/drop_caches can be written.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR DATA_DIR [REPS]}
data=${2:?usage: run.sh BUILD_DIR DATA_DIR [REPS]}
reps=${3:-5}
tree=$data/tree
bench=$build/dulm-walkbench
probe=$build/getdents-probe
pprobe=$build/getdents-parallel-probe
probe_threads=(${PROBE_THREADS:-4 8 15 20 30})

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

# run_once CMD...: prints the elapsed seconds of the whole command, or, for dulm-walkbench, of
# the walk it reports (reading the blacklist file is not part of a check's walk; compiling it
# for matching is).
run_once() {
  local t0 t1 err
  t0=$(date +%s.%N)
  err=$("$@" 2>&1 >/dev/null || true)
  t1=$(date +%s.%N)
  if [[ "$*" == *dulm-walkbench* || "$*" == *getdents-parallel-probe* ]]; then
    echo "$err" | sed -n 's/.* seconds \([0-9.]*\).*/\1/p' | tail -1
  else
    echo "$t1 - $t0" | bc -l
  fi
}

# The commands, by label. They run round-robin, REPS rounds, so that the load others put on
# the machine falls on all of them alike; each is run once untimed first (warm cache).
labels=(probe find find50)
declare -A cmd
cmd[probe]="$probe $tree"
cmd[find]="find $tree"
cmd[find50]=FIND50
for peer in bfs fdfind; do
  if command -v $peer >/dev/null; then
    labels+=($peer)
    case $peer in
      bfs) cmd[$peer]="bfs $tree" ;;
      *) cmd[$peer]="$peer -uuu . $tree" ;;
    esac
  fi
done
for rows in 10 1000 10000; do
  labels+=(t1-$rows)
  cmd[t1-$rows]="$bench --full --threads 1 $data/bl-$rows.json $tree"
done
labels+=(default probe2 default2 pprobe2)
cmd[default]="$bench --full $data/bl-1000.json $tree"
cmd[probe2]="taskset -c 0,1 $probe $tree"
cmd[default2]="taskset -c 0,1 $bench --full $data/bl-1000.json $tree"
cmd[pprobe2]="taskset -c 0,1 $pprobe 4 $tree"
for t in "${probe_threads[@]}"; do
  labels+=(pprobe-$t)
  cmd[pprobe-$t]="$pprobe $t $tree"
done

run_label() {
  if [ "${cmd[$1]}" = FIND50 ]; then
    run_once find "$tree" "${iname[@]}" -print
  else
    # shellcheck disable=SC2086
    run_once ${cmd[$1]}
  fi
}

declare -A times
# measure MODE LABEL...: REPS rounds over the labels; MODE cold drops the page cache first.
measure() {
  local mode=$1
  shift
  local l
  if [ "$mode" = warm ]; then for l in "$@"; do run_label "$l" >/dev/null; done; fi
  for ((i = 0; i < reps; i++)); do
    for l in "$@"; do
      if [ "$mode" = cold ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
      times[$mode-$l]+="$(run_label "$l") "
    done
  done
}

declare -A best
report() {
  local mode=$1 l sorted
  shift
  for l in "$@"; do
    sorted=$(printf '%s\n' ${times[$mode-$l]} | sort -g)
    best[$mode-$l]=$(echo "$sorted" | head -1)
    printf '%-9s %-5s best %7.3f s  median %7.3f s  %s\n' "$l" "$mode" "${best[$mode-$l]}" \
      "$(echo "$sorted" | sed -n "$(((reps + 1) / 2))p")" \
      "$([ "${cmd[$l]}" = FIND50 ] && echo "find $tree ( -iname *PATTERN -o ... 50 ... ) -print" || echo "${cmd[$l]}")"
  done
}

ratio() { echo "scale=2; ${best[$1]} / ${best[$2]}" | bc -l; }

echo "tree: $tree ($(nproc) processors, best and median of $reps rounds)"
measure warm "${labels[@]}"
report warm "${labels[@]}"
# The best of the parallel probe's thread counts on all processors.
best_pprobe=
for t in "${probe_threads[@]}"; do
  if [ -z "$best_pprobe" ] || (($(echo "${best[warm-pprobe-$t]} < ${best[$best_pprobe]}" | bc -l))); then
    best_pprobe=warm-pprobe-$t
  fi
done
# User CPU per entry of the one-thread walk with 1,000 rows over 3 x REPS rounds: the mean, and
# the best round. A kernel that counts CPU time by ticks (CONFIG_TICK_CPU_ACCOUNTING, 250 a
# second on the machine this was written on) splits it into user and system by where its ticks
# fell, and the user share of a one-thread walk is about twenty ticks: one round's figure can be
# half or twice the mean, so the mean is the figure to go by.
user_runs=()
for ((i = 0; i < 3 * reps; i++)); do
  user_runs+=("$("$bench" --full --threads 1 "$data/bl-1000.json" "$tree" 2>&1 >/dev/null |
    sed -n 's/.* user_ns_per_entry \([0-9.]*\).*/\1/p' | tail -1)")
done
user_ns=$(printf '%s\n' "${user_runs[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')
user_best=$(printf '%s\n' "${user_runs[@]}" | sort -g | head -1)
echo
echo "--threads 1, 1,000 rows / probe:       $(ratio warm-t1-1000 warm-probe)  (target <= 1.15)"
echo "--threads 1, 1,000 rows, user CPU:     $user_ns ns per entry, mean of $((3 * reps)) (best $user_best)  (target < 40)"
echo "10,000 rows / 10 rows (--threads 1):   $(ratio warm-t1-10000 warm-t1-10)  (target <= 1.1)"
echo "default / parallel probe, 2 cores:     $(ratio warm-default2 warm-pprobe2)  (target <= 1.3; probe with 4 threads)"
echo "default / best parallel probe, all:    $(ratio warm-default $best_pprobe)  (target <= 1.3; best: ${best_pprobe#warm-})"
echo "find / --threads 1, 1,000 rows:        $(ratio warm-find warm-t1-1000)"
echo "find with 50 -iname / --threads 1:     $(ratio warm-find50 warm-t1-1000)  (target >= 20)"
echo "probe / default, warm:                 $(ratio warm-probe warm-default)  (target >= 4)"
echo "probe / default, 2 cores, warm:        $(ratio warm-probe2 warm-default2)  (target >= 1.5)"

if [ "${COLD:-0}" = 1 ] && [ -w /proc/sys/vm/drop_caches ]; then
  cold=(probe default probe2 default2)
  measure cold "${cold[@]}"
  report cold "${cold[@]}"
  echo "probe / default, cold:                 $(ratio cold-probe cold-default)  (target >= 4)"
  echo "probe / default, 2 cores, cold:        $(ratio cold-probe2 cold-default2)  (target >= 1.5)"
else
  echo "cold-cache runs skipped: they need COLD=1 and a writable /proc/sys/vm/drop_caches"
fi

echo
echo "peak memory (default, 10,000 rows):"
"$bench" --full "$data/bl-10000.json" "$tree" 2>&1 >/dev/null | sed 's/^/  /'
