#!/usr/bin/env bash
# Memory of a walk down one chain of one-letter directories, DEPTH levels deep (made relative
# to descriptors, so no path is ever spelt out), with one matching file at the bottom: the peak
# resident memory of dulm-walkbench during the walk and its resident memory after it, on one
# thread and with the default listing threads. Target: under 64 MiB at 100,000 levels.
# The walk pauses 10 ms every 100 levels, as a check does, so 100,000 levels take 10 s.
#
# usage: bench/walk/depth.sh BUILD_DIR WORK_DIR [DEPTH...]   (default depths 20000 100000)
set -euo pipefail
build=${1:?usage: depth.sh BUILD_DIR WORK_DIR [DEPTH...]}
work=${2:?usage: depth.sh BUILD_DIR WORK_DIR [DEPTH...]}
shift 2
depths=("$@")
[ ${#depths[@]} -gt 0 ] || depths=(20000 100000)
mkdir -p "$work"
bl=$work/bl-depth.json
echo '{"queryDiskIllegalSoftware":{"results":1,"rows":[{"name":"QQ","illegalSoftwareName":"qq.exe","concurrence":"false"}]}}' >"$bl"
for depth in "${depths[@]}"; do
  chain=$work/chain$depth
  if [ ! -e "$chain/.made" ]; then
    python3 - "$chain" "$depth" <<'PY'
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for _ in range(depth):
    try:
        os.mkdir("d", dir_fd=fd)
    except FileExistsError:
        pass
    nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
os.close(os.open("qq.exe", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
open(os.path.join(root, ".made"), "w").close()
PY
  fi
  for threads in 1 0; do
    args=(--full)
    [ "$threads" = 0 ] || args+=(--threads "$threads")
    line=$("$build/dulm-walkbench" "${args[@]}" "$bl" "$chain" 2>&1 >/dev/null | tail -1)
    echo "depth $depth, $([ "$threads" = 0 ] && echo 'default threads' || echo '1 thread'): $line"
  done
done
echo "command: $build/dulm-walkbench --full [--threads 1] $bl WORK_DIR/chainDEPTH"
