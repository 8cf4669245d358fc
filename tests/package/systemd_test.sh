#!/usr/bin/env bash
# systemd_test.sh DEB OA_DEV
#
# The package under a real service manager: boots systemd in a container whose root is an
# overlay of "/" with its writes on a tmpfs (the machine is not changed; the layer goes with
# the test), and inside it installs DEB with apt, lets the service check, stops it through the
# control API and through systemctl, restarts, upgrades, removes and purges it. Each step
# prints one line; the test ends at the first wrong one.
#
# DEB must be built with the stand-in OA server's settings:
#   make deb CMAKE_FLAGS="-DDULM_OA_BASE_URL=https://127.0.0.1:18443 \
#     -DDULM_OA_CA_FILE=/usr/local/share/dulm-test/ca.pem"
# OA_DEV is the stand-in server (build/dulm-oa-dev). Runs as root; skips, with a line saying
# why, where no container can boot (no systemd-nspawn, no overlayfs, no root).
set -euo pipefail

readonly oa_port=18443
readonly ca_path=/usr/local/share/dulm-test/ca.pem
readonly planted=/srv/dulm-systemd-test/planted-dulm-forbidden.exe
readonly home=/opt/dulm

skip() { echo "systemd_test: skipped: $*"; exit 0; }

if [ "${DULM_IN_SANDBOX:-}" != 1 ]; then
  [ $# -eq 2 ] || { echo "usage: $0 DEB OA_DEV" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || skip "not root"
  command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian package systemd-container)"
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlayfs"
  deb=$(realpath "$1")
  oa_dev=$(realpath "$2")
  [ -f "$deb" ] && [ -x "$oa_dev" ] || { echo "$0: no $1 or $2" >&2; exit 2; }
  scratch=$(mktemp -d /tmp/dulm-systemd-test-XXXXXX)
  status=0
  env DULM_IN_SANDBOX=1 unshare -m --propagation private \
    bash "$(realpath "$0")" "$deb" "$oa_dev" "$scratch" || status=$?
  rmdir "$scratch" 2>/dev/null || true
  exit "$status"
fi

deb=$1
oa_dev=$2
scratch=$3
checkout=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)
mount -t tmpfs -o mode=0700 tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root"
root=$scratch/root

nspawn_pid=""
leader=""
finish() {
  local status=$?
  if [ -n "$leader" ] && [ "$status" -ne 0 ]; then
    echo "--- journal of dulm in the container:"
    in_box journalctl -u dulm --no-pager -n 40 2>/dev/null || true
  fi
  if [ -n "$nspawn_pid" ]; then
    [ -z "$leader" ] || in_box systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount -R "$scratch" 2>/dev/null || umount -l "$scratch" 2>/dev/null || true
  echo "systemd_test: $(( $(date +%s) - started )) s"
}
trap finish EXIT

ok() { echo "ok: $*"; }
die() { echo "FAIL: $*"; exit 1; }
in_box() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# wait_for SECONDS CMD...: true once CMD succeeds, polling every 0.2 s.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
prop() { in_box systemctl show -p "$2" --value "$1"; }
# new_main_pid OLD: true when dulm runs with a main process other than OLD.
new_main_pid() { local p; p=$(prop dulm MainPID); [ "$p" != 0 ] && [ "$p" != "$1" ]; }

# What the container needs besides the machine's own files: the package, the stand-in OA
# server with its certificate, a blacklist of one name, the token, the planted file. The image's
# policy-rc.d (if any) would refuse the maintainer scripts' start of the service.
rm -f "$root/usr/sbin/policy-rc.d"
test_dir=$root/var/lib/dulm-test
mkdir -p "$test_dir/certs" "$(dirname "$root$ca_path")" "$root$(dirname "$planted")" \
  "$root$home/logs"
cp "$deb" "$test_dir/dulm.deb"
cp "$oa_dev" "$test_dir/dulm-oa-dev"
sh "$checkout/tools/dulm-oa-dev/make-test-certs.sh" "$test_dir/certs" >/dev/null 2>&1
cp "$test_dir/certs/ca.pem" "$root$ca_path"
printf '%s' '{"queryDiskIllegalSoftware":{"rows":[{"name":"Planted","illegalSoftwareName":"planted-dulm-forbidden.exe","concurrence":"false"}],"results":1},"success":true}' \
  > "$test_dir/blacklist.json"
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
token="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"systemd-test","exp":%d}' \
  $(( $(date +%s) + 86400 )) | b64url).$(printf 'test' | b64url)"
chmod 700 "$root$home/logs"
printf '%s\n' "$token" > "$root$home/logs/au"
chmod 600 "$root$home/logs/au"
echo "planted by the systemd test" > "$root$planted"
# A second build of the package for the upgrade: the same files under the next version.
mkdir "$scratch/repack"
dpkg-deb -R "$deb" "$scratch/repack/dulm"
version=$(dpkg-deb -f "$deb" Version)
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$scratch/repack/dulm/DEBIAN/control"
dpkg-deb -b -Zgzip "$scratch/repack/dulm" "$test_dir/dulm-upgrade.deb" >/dev/null

# 1. Boot. CAP_SYS_ADMIN for fanotify, and none of nspawn's own system call filter (which refuses
# fanotify_init), as on a machine; a network namespace of its own, loopback only.
SYSTEMD_SECCOMP=0 systemd-nspawn --boot --register=no --keep-unit --link-journal=no --private-network \
  --capability=CAP_SYS_ADMIN -D "$root" > "$scratch/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd | head -1 || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || skip "the container did not boot: $(tail -3 "$scratch/console.log")"
  sleep 0.1
done
[ -n "$leader" ] || skip "no systemd in the container after 30 s"
state=""
for _ in $(seq 300); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.2
done
case "$state" in running|degraded) ok "container booted ($state) in $(( $(date +%s) - started )) s" ;;
  *) skip "the container's systemd is \"$state\" after 60 s" ;; esac

# The stand-in OA server, as a transient unit of the container's.
start_oa() {
  in_box systemd-run --quiet --unit=dulm-oa-dev /var/lib/dulm-test/dulm-oa-dev \
    --listen "127.0.0.1:$oa_port" --cert /var/lib/dulm-test/certs/server.pem \
    --key /var/lib/dulm-test/certs/server-key.pem --blacklist /var/lib/dulm-test/blacklist.json \
    --uploads /var/lib/dulm-test/uploads.jsonl --token "$home/logs/au" ||
    die "could not start the stand-in OA server"
  wait_for 10 in_box sh -c "curl -sk --max-time 1 -o /dev/null https://127.0.0.1:$oa_port/" ||
    die "the stand-in OA server is not listening"
}
start_oa
ok "stand-in OA server on 127.0.0.1:$oa_port"

# 2. Install: the service is active within 10 s, and its first check uploads and quarantines
# the planted file, and only that.
in_box env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  /var/lib/dulm-test/dulm.deb > "$scratch/apt.log" 2>&1 || die "apt install: $(tail -5 "$scratch/apt.log")"
ok "apt install ./dulm.deb"
wait_for 10 in_box systemctl is-active --quiet dulm ||
  die "dulm.service is $(prop dulm ActiveState) 10 s after the install"
ok "dulm.service active"
# The service runs in a slice of its own at the top of the tree, beside user.slice, whose
# processor weight systemd took as idle and disk weight as 10. Where the container has the
# processor controller (the unified hierarchy with cpu on, as on a Debian 12 machine), the
# slice's cgroup holds them: cpu.idle 1, io.weight 10.
cgroup=$(prop dulm ControlGroup)
main_cgroup=$(in_box sed -n 's/^0:://p' "/proc/$(prop dulm MainPID)/cgroup")
[ "$cgroup" = /dulm.slice/dulm.service ] && [ "$main_cgroup" = "$cgroup" ] ||
  die "dulm.service runs in $main_cgroup (ControlGroup=$cgroup), not /dulm.slice/dulm.service"
weights="CPUWeight=$(prop dulm.slice CPUWeight) IOWeight=$(prop dulm.slice IOWeight)"
[ "$weights" = "CPUWeight=idle IOWeight=10" ] || die "dulm.slice has $weights"
unified=/sys/fs/cgroup
in_box test -f "$unified/cgroup.controllers" || unified=/sys/fs/cgroup/unified
if in_box grep -qw cpu "$unified/cgroup.subtree_control"; then
  idle=$(in_box cat "$unified/dulm.slice/cpu.idle")
  [ "$idle" = 1 ] || die "dulm.slice's cpu.idle is $idle"
  applied="cpu.idle 1"
  if in_box test -f "$unified/dulm.slice/io.weight"; then
    io=$(in_box cat "$unified/dulm.slice/io.weight")
    [ "$io" = "default 10" ] || die "dulm.slice's io.weight is \"$io\""
    applied+=", io.weight 10"
  fi
else
  applied="not applied here: the container has no processor controller of its own"
  applied+=" (the machine's is on cgroup v$(in_box sh -c 'test -d /sys/fs/cgroup/cpu && echo 1 || echo 2'), outside the container's hierarchy)"
fi
ok "dulm.service runs in $cgroup; dulm.slice: $weights ($applied)"
wait_for 120 grep -q 'check summary:' "$root$home/logs/dulm.log" ||
  die "no check summary within 120 s: $(tail -5 "$root$home/logs/dulm.log" 2>/dev/null)"
summary=$(grep 'check summary:' "$root$home/logs/dulm.log" | head -1)
case "$summary" in *"findings=1 removed=0 quarantined=1 "*) ;; *) die "first check: $summary" ;; esac
[ ! -e "$root$planted" ] || die "the planted file is still there"
grep -q "planted-dulm-forbidden.exe" "$root/var/lib/dulm-test/uploads.jsonl" ||
  die "the upload did not name the planted file"
[ "$(wc -l < "$root/var/lib/dulm-test/uploads.jsonl")" -eq 1 ] || die "more than one upload"
grep -q 'file-system watch on' "$root$home/logs/dulm.log" ||
  die "no file-system watch: $(grep 'file-system watch' "$root$home/logs/dulm.log" | head -1)"
ok "first check: uploaded and quarantined $planted, and only that (${summary#*msg=})"

# 3. The journal's error priority holds the error lines and only those: a check while the OA
# server is away logs errors.
in_box systemctl stop dulm-oa-dev
port=$(cat "$root$home/run/dulm.sock")
checks=$(grep -c 'check summary:' "$root$home/logs/dulm.log")
in_box curl -sS --max-time 5 -X POST "http://127.0.0.1:$port/start" >/dev/null ||
  die "POST /start failed"
wait_for 60 sh -c "[ \$(grep -c 'check summary:' '$root$home/logs/dulm.log') -gt $checks ]" ||
  die "the check started by /start did not end"
start_oa
errs=$(in_box journalctl -u dulm -p err -o cat --no-pager | grep -c . || true)
bad=$(in_box journalctl -u dulm -p err -o cat --no-pager | grep -vc 'level=error' || true)
log_errs=$(grep -c 'level=error' "$root$home/logs/dulm.log" || true)
[ "$log_errs" -gt 0 ] || die "a check without its OA server logged no error"
[ "$errs" = "$log_errs" ] && [ "$bad" = 0 ] ||
  die "journalctl -u dulm -p err shows $errs lines ($bad not errors); the log holds $log_errs errors"
ok "journalctl -u dulm -p err: the $log_errs error lines of a check without its server, and only those"

# 4. GET /exit ends the agent; systemd starts it again after RestartSec (2 s here) and it serves.
mkdir -p "$root/etc/systemd/system/dulm.service.d"
printf '[Service]\nRestartSec=2\n' > "$root/etc/systemd/system/dulm.service.d/test.conf"
in_box systemctl daemon-reload
pid=$(prop dulm MainPID)
port=$(cat "$root$home/run/dulm.sock")
reply=$(in_box curl -sS --max-time 5 "http://127.0.0.1:$port/exit" || true)
wait_for 10 in_box sh -c "! kill -0 $pid" || die "/exit ($reply) did not end pid $pid"
wait_for 15 new_main_pid "$pid" ||
  die "systemd did not start dulm again after /exit"
wait_for 15 in_box sh -c "curl -sf --max-time 2 http://127.0.0.1:\$(cat $home/run/dulm.sock)/status" ||
  die "the restarted agent does not serve /status"
ok "/exit ended pid $pid ($reply); systemd started $(prop dulm MainPID), which serves"

# 5. systemctl stop: the unit ends inactive (not failed); restart leaves exactly one agent.
in_box systemctl stop dulm
active=$(prop dulm ActiveState)
result=$(prop dulm Result)
[ "$active" = inactive ] && [ "$result" = success ] ||
  die "after stop: ActiveState=$active Result=$result ExecMainStatus=$(prop dulm ExecMainStatus)"
ok "systemctl stop: inactive, Result=success, ExecMainCode=$(prop dulm ExecMainCode) ExecMainStatus=$(prop dulm ExecMainStatus)"
in_box systemctl start dulm
in_box systemctl restart dulm
wait_for 10 in_box systemctl is-active --quiet dulm || die "not active after restart"
sleep 1
agents=$(in_box pgrep -c -f "^$home/dulm-" || true)
[ "$agents" = 1 ] || die "$agents agents after systemctl restart"
ok "systemctl restart: one agent"

# 6. Upgrade to a second build: token, store and quarantine stay; the service restarts.
pid=$(prop dulm MainPID)
# Files in the quarantine folders the check may have used (the top of the overlay, or /srv).
quarantine_files() { (cd "$root" && find .dulm-quarantine srv/.dulm-quarantine -type f 2>/dev/null || true) | wc -l; }
quarantined=$(quarantine_files)
[ "$quarantined" -ge 1 ] || die "no quarantine folder holds the planted file"
in_box env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  /var/lib/dulm-test/dulm-upgrade.deb > "$scratch/apt.log" 2>&1 ||
  die "apt install (upgrade): $(tail -5 "$scratch/apt.log")"
[ "$(cat "$root$home/logs/au")" = "$token" ] || die "the upgrade changed the token"
[ -d "$root$home/db" ] || die "the upgrade lost the store"
[ "$(quarantine_files)" = "$quarantined" ] || die "the upgrade changed the quarantine"
wait_for 10 new_main_pid "$pid" ||
  die "the upgrade did not restart the service (MainPID $(prop dulm MainPID))"
ok "upgrade to $version+upgrade1: token, store and quarantine kept; restarted"

# 7. Remove stops and disables it; purge leaves nothing of the package.
in_box env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q dulm > "$scratch/apt.log" 2>&1 ||
  die "apt remove: $(tail -5 "$scratch/apt.log")"
[ "$(prop dulm ActiveState)" != active ] || die "still active after remove"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/dulm.service" ] || die "still enabled"
in_box pgrep -f "^$home/dulm-" >/dev/null && die "an agent runs after remove"
ok "apt remove: stopped and disabled"
rm -r "$root/etc/systemd/system/dulm.service.d"
in_box env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q dulm > "$scratch/apt.log" 2>&1 ||
  die "apt purge: $(tail -5 "$scratch/apt.log")"
in_box dpkg-query -W dulm >/dev/null 2>&1 && die "dpkg still knows dulm"
left=$(cd "$root$home" 2>/dev/null && find . -mindepth 1 | sort | tr '\n' ' ' || true)
[ -z "$left" ] || die "after purge $home holds: $left"
ok "apt purge: nothing of the package left"
echo "systemd_test: all steps passed"
