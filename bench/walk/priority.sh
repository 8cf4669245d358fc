#!/usr/bin/env bash
# What the person at the machine loses while a check walks: the walk (dulm-walkbench, which
# takes the agent's start-up priority and walks as a check does) started in a session of its
# own, as the agent runs, beside BUSY busy processes (default: the processors less 2) and a
# ticker that wakes every millisecond, both in this script's session (a build and an
# interactive program of the person's). Each round, interleaved:
#   alone    the walk with nothing else running;
#   with     the foreground while the walk runs beside it, WALKS times in a row (the window);
#   without  the foreground alone for a window as long (before or after "with", by turns).
# Prints, per mode, the median and the range over ROUNDS rounds of: the walk's seconds alone
# (the mean of WALKS) and beside the foreground and their ratio, what the foreground loses (its
# work per second without the walk / with it), and the ticker's p99 lateness without and with
# the walk. Targets, mode "agent": loss <= 1.05, ticker p99 with the walk < 0.5 ms,
# beside / alone <= 20.
# WARM=0 leaves the warm-cache rounds out (for COLD=1 alone).
# With COLD=1 (and a writable /proc/sys/vm/drop_caches) it also measures the disk: each round
# drops the page cache, for the whole machine, before each of a cold `find FIND_TREE` alone, the
# cold walk alone, and both started together; it prints how much longer the find takes beside
# the walk, and the walk's time beside the find. FIND_TREE must be another tree than the walk's
# (make_tree.py OUT2 --scale 0.5), or the walk would read the find's directories for it.
#
# usage: bench/walk/priority.sh BUILD_DIR DATA_DIR [ROUNDS]
#   BUILD_DIR holds dulm-walkbench and walk-foreground; DATA_DIR is make_tree.py's OUT.
#   MODES   "agent normal" (default): agent = as a check walks; normal = --normal-priority,
#           the walk at the priority it was started with, for reference; unit = as a check
#           walks under the service's unit where systemd runs the processor controller: the
#           walk in system.slice/dulm.service with cpu.idle set (what CPUWeight=idle makes of
#           it), the foreground in user.slice, both slices at the default weight (processor
#           cgroups of the cgroup v1 "cpu" hierarchy, or v2 where the cpu controller is on;
#           made and removed here). A session's autogroup counts only outside such cgroups;
#           slice = as unit, but in a slice of its own beside user.slice, dulm.slice, with
#           cpu.idle set (what Slice=dulm.slice with a dulm.slice of CPUWeight=idle would give);
#           base = as a check of another build walks: BASE_BUILD's dulm-walkbench, for a table
#           of before and after from one interleaved run
#   BUSY    busy processes (default: processors - 2)
#   THREADS listing threads (--threads; default: the agent's own choice)
#   ROWS    blacklist rows: 10 (default), 1000 or 10000
#   WALKS   walks per window, one after the other (default 3): a window long enough to weigh
#           the foreground's work
#   WALKBENCH, FOREGROUND  the programs, when not those in BUILD_DIR
# The cache is warm (one untimed walk first). CPU figures mean little on a machine others load:
# the load average is printed before and after.
set -euo pipefail
build=${1:?usage: priority.sh BUILD_DIR DATA_DIR [ROUNDS]}
data=${2:?usage: priority.sh BUILD_DIR DATA_DIR [ROUNDS]}
rounds=${3:-5}
bench=${WALKBENCH:-$build/dulm-walkbench}
fg=${FOREGROUND:-$build/walk-foreground}
cpus=$(nproc)
busy=${BUSY:-$((cpus > 3 ? cpus - 2 : 1))}
read -r -a modes <<<"${MODES:-agent normal}"
rows=${ROWS:-10}
walks=${WALKS:-3}
walk_args=(--full)
[ -n "${THREADS:-}" ] && walk_args+=(--threads "$THREADS")
walk_args+=("$data/bl-$rows.json" "$data/tree")

# walk_cmd MODE: the walk's command line.
walk_cmd() {
  case $1 in
    agent) echo "$bench ${walk_args[*]}" ;;
    normal) echo "$bench --normal-priority ${walk_args[*]}" ;;
    unit) echo "$tmp/in-idle-cgroup $bench ${walk_args[*]}" ;;
    slice) echo "$tmp/in-idle-slice $bench ${walk_args[*]}" ;;
    base) echo "${BASE_BUILD:?mode base needs BASE_BUILD}/dulm-walkbench ${walk_args[*]}" ;;
    *) echo "priority.sh: unknown mode $1" >&2; exit 2 ;;
  esac
}

tmp=$(mktemp -d)
cgroups=()  # made here, removed at the end, innermost first
cleanup() {
  local i
  for ((i = ${#cgroups[@]} - 1; i >= 0; i--)); do rmdir "${cgroups[$i]}" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# in_cgroup_script NAME DIR: $tmp/NAME runs its arguments in cgroup DIR.
in_cgroup_script() {
  printf '#!/bin/sh\necho $$ >%s/cgroup.procs && exec "$@"\n' "$2" >"$tmp/$1"
  chmod +x "$tmp/$1"
}
if [[ " ${modes[*]} " == *" unit "* || " ${modes[*]} " == *" slice "* ]]; then
  if [ -f /sys/fs/cgroup/cpu/cpu.idle ]; then
    top=/sys/fs/cgroup/cpu/dulm-priority-$$
  elif grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
    top=/sys/fs/cgroup/dulm-priority-$$
  else
    echo "priority.sh: mode unit needs a cpu cgroup with cpu.idle" >&2
    exit 2
  fi
  # The machine's root as systemd lays it out: two slices of equal weight.
  mkdir "$top" && cgroups+=("$top")
  [ ! -f "$top/cgroup.subtree_control" ] || echo +cpu >"$top/cgroup.subtree_control"
  mkdir "$top/system.slice" && cgroups+=("$top/system.slice")
  [ ! -f "$top/system.slice/cgroup.subtree_control" ] ||
    echo +cpu >"$top/system.slice/cgroup.subtree_control"
  mkdir "$top/system.slice/dulm.service" && cgroups+=("$top/system.slice/dulm.service")
  mkdir "$top/user.slice" && cgroups+=("$top/user.slice")
  mkdir "$top/dulm.slice" && cgroups+=("$top/dulm.slice")
  echo 1 >"$top/system.slice/dulm.service/cpu.idle"
  echo 1 >"$top/dulm.slice/cpu.idle"
  in_cgroup_script in-idle-cgroup "$top/system.slice/dulm.service"
  in_cgroup_script in-idle-slice "$top/dulm.slice"
  in_cgroup_script in-user-slice "$top/user.slice"
fi

# field NAME TEXT: the value after NAME in a "name value ..." line.
field() { sed -n "s/.*\b$1 \([-0-9.e+]*\).*/\1/p" <<<"$2" | tail -1; }


# mean_seconds TEXT: the mean of the "seconds" the walks reported (one line each).
mean_seconds() {
  sed -n 's/.* seconds \([0-9.]*\).*/\1/p' <<<"$1" | awk '{s += $1} END {printf "%.6f", s / NR}'
}

# run_fg ARGS...: walk-foreground's line for mode $m (in user.slice for unit and slice), with the
# walks' own mean "seconds" (from their standard error) appended as walk_s.
run_fg() {
  local out err wrap=()
  [ "$m" != unit ] && [ "$m" != slice ] || wrap=("$tmp/in-user-slice")
  out=$("${wrap[@]}" "$fg" --busy "$busy" "$@" 2>"$tmp/err")
  err=$(cat "$tmp/err")
  [ "$(field command_status "$out")" = 0 ] || { echo "priority.sh: $* failed: $err" >&2; exit 1; }
  if [[ "$*" == *--\ * ]]; then echo "$out walk_s $(mean_seconds "$err")"; else echo "$out"; fi
}

# alone MODE: the mean seconds of WALKS walks with nothing else running, each in a session of
# its own.
alone() {
  local err="" i
  for ((i = 0; i < walks; i++)); do
    # shellcheck disable=SC2046
    err+=$(setsid -w $(walk_cmd "$1") 2>&1 >/dev/null)$'\n'
  done
  mean_seconds "$err"
}

declare -A v  # v[MODE-QUANTITY] = the rounds' values, space-separated
declare -A last  # the last round's "with" line, per mode
add() { v[$1]+="$2 "; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", a / b}'; }

# stat KEY FORMAT: "median [min-max]" of the rounds' values.
stat() {
  printf '%s\n' ${v[$1]} | sort -g | awk -v f="$2" '{x[NR] = $1}
    END {m = NR % 2 ? x[(NR + 1) / 2] : (x[NR / 2] + x[NR / 2 + 1]) / 2
         printf f " [" f "-" f "]", m, x[1], x[NR]}'
}

if [ "${WARM:-1}" = 1 ]; then
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2046
  setsid -w $(walk_cmd "${modes[0]}") >/dev/null 2>&1  # warm the cache
  for ((r = 0; r < rounds; r++)); do
    for m in "${modes[@]}"; do
      a=$(alone "$m")
      # shellcheck disable=SC2046
      if ((r % 2 == 0)); then
        with=$(run_fg --repeat "$walks" -- $(walk_cmd "$m"))
        without=$(run_fg --seconds "$(field window_s "$with")")
      else
        # The window of the round before: the walks beside the foreground take about as long
        # from round to round.
        without=$(run_fg --seconds "$(field window_s "${last[$m]}")")
        with=$(run_fg --repeat "$walks" -- $(walk_cmd "$m"))
      fi
      last[$m]=$with
      add "$m-alone" "$a"
      add "$m-beside" "$(field walk_s "$with")"
      add "$m-slow" "$(div "$(field walk_s "$with")" "$a")"
      add "$m-loss" "$(div "$(field work_per_s "$without")" "$(field work_per_s "$with")")"
      add "$m-p99-without" "$(field tick_p99_ms "$without")"
      add "$m-p99-with" "$(field tick_p99_ms "$with")"
      add "$m-max-with" "$(field tick_max_ms "$with")"
    done
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"


  echo "$cpus processors; $busy busy processes and a 1 ms ticker in this session, the walk in a"
  echo "session of its own (setsid); warm cache, ${rows}-row blacklist, $walks walks a window;"
  echo "median [range] of $rounds rounds"
  printf '%-7s %-22s %-22s %-22s %-22s %-22s %-22s\n' mode "walk alone s" "walk beside s" \
    "beside/alone" "foreground loss" "tick p99 without ms" "tick p99 with ms"
  for m in "${modes[@]}"; do
    printf '%-7s %-22s %-22s %-22s %-22s %-22s %-22s\n' "$m" "$(stat "$m-alone" %.3f)" \
      "$(stat "$m-beside" %.3f)" "$(stat "$m-slow" %.1f)" "$(stat "$m-loss" %.3f)" \
      "$(stat "$m-p99-without" %.2f)" "$(stat "$m-p99-with" %.2f)"
  done
  echo "tick max with the walk, ms: $(for m in "${modes[@]}"; do printf '%s %s  ' "$m" "$(stat "$m-max-with" %.2f)"; done)"
  for m in "${modes[@]}"; do echo "$m: setsid $(walk_cmd "$m")"; done
  echo "foreground: $fg --busy $busy [--repeat $walks -- WALK | --seconds WINDOW]"
  echo "targets (agent): foreground loss <= 1.05, tick p99 with the walk < 0.5 ms, beside/alone <= 20"
fi

[ "${COLD:-0}" = 1 ] || exit 0
find_tree=${FIND_TREE:?COLD=1 needs FIND_TREE, a tree other than the one walked}
if [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "cold runs skipped: /proc/sys/vm/drop_caches cannot be written"
  exit 0
fi
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# elapsed CMD...: the seconds CMD takes.
elapsed() {
  local t0
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.6f", b - a}'
}
echo "load before the cold runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  drop
  add find-alone "$(elapsed find "$find_tree")"
  for m in "${modes[@]}"; do
    drop
    # shellcheck disable=SC2046
    add "$m-cold-alone" "$(mean_seconds "$(setsid -w $(walk_cmd "$m") 2>&1 >/dev/null)")"
    drop
    # shellcheck disable=SC2046
    setsid -w $(walk_cmd "$m") 2>"$tmp/cold" >/dev/null &
    add "$m-find-beside" "$(elapsed find "$find_tree")"
    wait $!
    add "$m-cold-beside" "$(mean_seconds "$(cat "$tmp/cold")")"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cold cache (dropped before each run), median [range] of $rounds rounds; find: find $find_tree"
echo "find alone s: $(stat find-alone %.3f)"
printf '%-7s %-22s %-22s %-22s %-22s
' mode "walk alone s" "walk beside find s"   "find beside walk s" "find beside/alone"
for m in "${modes[@]}"; do
  for ((r = 0; r < rounds; r++)); do
    add "$m-find-slow" "$(div "$(cut -d' ' -f$((r + 1)) <<<"${v[$m-find-beside]}")" \
      "$(cut -d' ' -f$((r + 1)) <<<"${v[find-alone]}")")"
  done
  printf '%-7s %-22s %-22s %-22s %-22s
' "$m" "$(stat "$m-cold-alone" %.3f)" \
    "$(stat "$m-cold-beside" %.3f)" "$(stat "$m-find-beside" %.3f)" "$(stat "$m-find-slow" %.2f)"
done
