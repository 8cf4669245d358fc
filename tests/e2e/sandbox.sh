#!/usr/bin/env bash
# sandbox.sh ROOT [--ro SRC DEST]... [--rw SRC DEST]... [--env NAME=VALUE]... [--cap-drop CAP]...
#            -- BINARY [ARG]...
#
# Runs BINARY under bubblewrap with the directory ROOT as its root file system, so that
# whatever it walks or deletes is inside ROOT. From the machine it sees, read-only: the
# directories of BINARY's shared libraries and its program interpreter, BINARY itself (at its
# own path), /etc/localtime, and each SRC given with --ro (at DEST); writable, each SRC given
# with --rw (at DEST). It gets a fresh /proc (the machine's processes stay visible: process
# ids are shared), a minimal /dev and an empty /tmp. The network, the user and the process ids are the machine's, so loopback servers
# outside are reachable. The environment is exactly the --env entries (plus PATH, and
# JOURNAL_STREAM when the caller has it, as systemd gives it to a service). It keeps the
# caller's capabilities but those given with --cap-drop. The sandbox dies with its parent.
set -euo pipefail

die() { echo "sandbox.sh: $*" >&2; exit 125; }

[ $# -ge 1 ] || die "usage: sandbox.sh ROOT [--ro|--rw SRC DEST]... [--env N=V]... -- BINARY [ARG]..."
root=$1; shift
[ -d "$root" ] || die "root $root is not a directory"
root=$(realpath "$root")
[ "$root" != / ] || die "refusing to use the machine's own root"

binds=()
caps=()
envs=(PATH=/usr/bin:/bin)
[ -z "${JOURNAL_STREAM:-}" ] || envs+=("JOURNAL_STREAM=$JOURNAL_STREAM")
while [ $# -gt 0 ]; do
  case $1 in
    --ro) [ $# -ge 3 ] || die "--ro needs SRC and DEST"; binds+=(--ro-bind "$2" "$3"); shift 3 ;;
    --rw) [ $# -ge 3 ] || die "--rw needs SRC and DEST"; binds+=(--bind "$2" "$3"); shift 3 ;;
    --env) [ $# -ge 2 ] || die "--env needs NAME=VALUE"; envs+=("$2"); shift 2 ;;
    --cap-drop) [ $# -ge 2 ] || die "--cap-drop needs CAP"; caps+=(--cap-drop "$2"); shift 2 ;;
    --) shift; break ;;
    *) die "unknown option $1" ;;
  esac
done
[ $# -ge 1 ] || die "no binary given"
bin=$(realpath "$1"); shift
[ -x "$bin" ] || die "$bin is not executable"
command -v bwrap >/dev/null || die "bubblewrap (bwrap) is not installed"

# The shared libraries' directories at their real paths, and the interpreter at the path the
# binary names.
libs=()
while read -r path; do
  [ -n "$path" ] || continue
  case $path in
    *ld-linux*|*ld64*|*ld-*.so*) libs+=(--ro-bind "$path" "$path") ;;
  esac
  dir=$(dirname "$(realpath "$path")")
  libs+=(--ro-bind "$dir" "$dir")
done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)

# Every directory once (bwrap mounts each bind anew).
declare -A seen=()
uniq_libs=()
for ((i = 0; i < ${#libs[@]}; i += 3)); do
  key="${libs[i+1]}|${libs[i+2]}"
  [ -z "${seen[$key]:-}" ] || continue
  seen[$key]=1
  uniq_libs+=("${libs[i]}" "${libs[i+1]}" "${libs[i+2]}")
done

# Mounts apply in order: the fresh /proc, /dev and /tmp first, so that binds below /tmp (a
# checkout in /tmp) stay visible on top of them.
exec env -i "${envs[@]}" bwrap --die-with-parent "${caps[@]}" \
  --bind "$root" / \
  --proc /proc --dev /dev --tmpfs /tmp \
  "${uniq_libs[@]}" \
  --ro-bind "$bin" "$bin" \
  --ro-bind-try /etc/localtime /etc/localtime \
  "${binds[@]}" \
  --chdir / \
  -- "$bin" "$@"
