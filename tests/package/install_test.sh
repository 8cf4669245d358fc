#!/bin/sh
# install_test.sh DEB
#
# Installs the dulm package into a throwaway overlay of the root file system and checks what
# it does there: dpkg -i succeeds; the files and their permissions; the token file is neither
# shipped nor overwritten; /etc/dulm/dulm.conf is a conffile that sets nothing and keeps an
# administrator's change; systemd-analyze verify accepts the unit and its slice; the program
# prints its version; `-service uninstall` leaves the package's unit alone; purge deletes the
# home's logs/, run/ and db/ and nothing else; and once purged, nothing of the package is left.
#
# Runs as root. Everything happens in a private mount namespace whose root is an overlay of
# "/" with its writes on a tmpfs, so the machine itself is not changed.
set -eu

if [ "${DULM_IN_SANDBOX:-}" != 1 ]; then
  [ $# -eq 1 ] || { echo "usage: $0 DEB" >&2; exit 2; }
  deb=$(realpath "$1")
  [ -f "$deb" ] || { echo "$0: no package $1" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { echo "$0: must run as root" >&2; exit 2; }
  # The mounts below vanish with the namespace; only the empty mount point is left to remove.
  scratch=$(mktemp -d /tmp/dulm-pkgtest-XXXXXX)
  status=0
  env DULM_IN_SANDBOX=1 unshare -m --propagation private \
    sh "$(realpath "$0")" "$deb" "$scratch" || status=$?
  rmdir "$scratch"
  exit "$status"
fi

deb=$1
scratch=$2
mount -t tmpfs -o mode=0700 tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# No systemd in the sandbox, whatever the machine runs: the maintainer scripts must cope.
mount -t tmpfs tmpfs "$root/run"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# "mode owner group" of a path in the sandbox, or "missing".
attrs() { in_root stat -c '%a %U %G' "$1" 2>/dev/null || echo missing; }
expect_attrs() {
  got=$(attrs "$1")
  if [ "$got" = "$2" ]; then pass "$1 is $2"; else fail "$1 is \"$got\", want \"$2\""; fi
}

arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
program=/opt/dulm/dulm-$arch-v1
unit=/lib/systemd/system/dulm.service
slice=/lib/systemd/system/dulm.slice

# The package never ships the token.
if dpkg-deb -c "$deb" | grep >/dev/null 'logs/au$'; then fail "the package ships logs/au"; fi

# 1. Install.
if in_root dpkg -i "$deb"; then pass "dpkg -i"; else fail "dpkg -i"; fi
expect_attrs /opt/dulm "755 root root"
expect_attrs "$program" "755 root root"
expect_attrs /opt/dulm/logs "700 root root"
expect_attrs /opt/dulm/run "700 root root"
expect_attrs "$unit" "644 root root"
expect_attrs "$slice" "644 root root"
expect_attrs /etc/dulm "755 root root"
expect_attrs /etc/dulm/dulm.conf "644 root root"
expect_attrs /usr/share/man/man8/dulm.8.gz "644 root root"
expect_attrs /usr/share/man/man5/dulm.conf.5.gz "644 root root"
in_root dpkg-query -W -f='${Conffiles}\n' dulm | grep -q '^ /etc/dulm/dulm.conf ' &&
  pass "/etc/dulm/dulm.conf is a conffile" || fail "/etc/dulm/dulm.conf is not a conffile"
# Every setting is there, commented out: as shipped the file sets nothing.
set_lines=$(grep -cv '^#\|^$' "$root/etc/dulm/dulm.conf" || true)
commented=$(grep -c '^#[a-z_]* =' "$root/etc/dulm/dulm.conf" || true)
[ "$set_lines" = 0 ] && [ "$commented" -ge 10 ] &&
  pass "dulm.conf: $commented settings, all commented out" ||
  fail "dulm.conf: $set_lines lines set something, $commented settings commented out"
[ "$(attrs /opt/dulm/db)" = missing ] && pass "db/ is the agent's to make" || fail "db/ exists"
[ "$(attrs /opt/dulm/logs/au)" = missing ] && pass "no token file" || fail "a token file exists"
expect_attrs /usr/sbin/dulmctl "755 root root"
expect_attrs /usr/share/man/man8/dulmctl.8.gz "644 root root"
in_root dulmctl -help >/dev/null 2>&1 && pass "dulmctl on root's PATH" || fail "dulmctl -help"

# 2. The unit: the one `-service install` writes for this program and home, and valid.
exec_start="ExecStart=\"$program\" \"-service\" \"run\" \"-config\" \"/opt/dulm\""
for line in "$exec_start" "Restart=always" "RestartSec=120" "WantedBy=multi-user.target" \
            "NoNewPrivileges=yes" "MemoryDenyWriteExecute=yes" \
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" \
            "Wants=network-online.target" "After=network-online.target" "UMask=0077" \
            "Slice=dulm.slice" "Nice=10"; do
  if grep -qxF "$line" "$root$unit"; then pass "unit: $line"; else fail "unit lacks: $line"; fi
done
for line in "CPUWeight=idle" "IOWeight=10"; do
  if grep -qxF "$line" "$root$slice"; then pass "slice: $line"; else fail "slice lacks: $line"; fi
done
if out=$(in_root systemd-analyze verify "$unit" "$slice" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify $unit $slice"
else
  fail "systemd-analyze verify $unit $slice: $out"
fi

# 3. The program.
got=$(in_root "$program" -version 2>&1 || true)
if [ "$got" = "Version: $version-main" ]; then pass "$program -version"; else
  fail "$program -version printed \"$got\", want \"Version: $version-main\""; fi

# 4. -service uninstall on a host run by systemd (faked) leaves the package's unit alone.
mkdir -p "$root/run/systemd/system"
out=$(in_root "$program" -service uninstall 2>&1) && status=0 || status=$?
case "$out" in
  *"the service belongs to its package ("*"$unit) and was left as it is"*) pass "uninstall refused" ;;
  *) fail "-service uninstall said: $out" ;;
esac
[ "$status" -eq 1 ] && pass "uninstall exits 1" || fail "uninstall exited $status"
expect_attrs "$unit" "644 root root"
rm -r "$root/run/systemd"   # the sandbox's own tmpfs

# 5. The administrator's token and the agent's files survive a reinstall.
printf 'token-of-the-admin\n' > "$root/opt/dulm/logs/au"
chmod 600 "$root/opt/dulm/logs/au"
mkdir -p "$root/opt/dulm/db/info.db"
touch "$root/opt/dulm/db/info.db/CURRENT" "$root/opt/dulm/run/dulm.pid" \
  "$root/opt/dulm/run/dulm.sock"
chmod 755 "$root/opt/dulm/logs"   # an administrator's own choice is kept
sed -i 's/^#mode = .*/mode = report/' "$root/etc/dulm/dulm.conf"
if in_root dpkg -i "$deb"; then pass "dpkg -i again"; else fail "dpkg -i again"; fi
grep -qx 'mode = report' "$root/etc/dulm/dulm.conf" && pass "the administrator's dulm.conf kept" ||
  fail "the reinstall changed dulm.conf"
[ "$(cat "$root/opt/dulm/logs/au")" = token-of-the-admin ] && pass "token kept" ||
  fail "token changed"
expect_attrs /opt/dulm/logs/au "600 root root"
expect_attrs /opt/dulm/logs "755 root root"

# 6. Purge deletes logs/, run/ and db/, and nothing else of the home.
touch "$root/opt/dulm/notes-of-the-admin"
if in_root dpkg --purge dulm; then pass "dpkg --purge"; else fail "dpkg --purge"; fi
left=$(cd "$root/opt/dulm" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./notes-of-the-admin " ] && pass "purge kept only the admin's file" ||
  fail "after purge /opt/dulm holds: $left"
rm "$root/opt/dulm/notes-of-the-admin"

# 7. Install enables the service; remove disables it; install enables it again. Then purge:
# afterwards the overlay's upper layer holds only dpkg's and man-db's bookkeeping, and
# directories that exist on the machine itself.
wants=/etc/systemd/system/multi-user.target.wants/dulm.service
in_root dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i (third)"
[ -L "$root$wants" ] && pass "install enables" || fail "install did not enable"
in_root dpkg -r dulm >/dev/null 2>&1 || fail "dpkg -r"
[ -L "$root$wants" ] && fail "remove left the service enabled" || pass "remove disables"
[ "$(attrs "$unit")" = missing ] && pass "remove takes the unit" || fail "the unit is left"
in_root dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i (fourth)"
[ -L "$root$wants" ] && pass "install enables again" || fail "install did not enable again"
# The allow list is the administrator's (dulmctl writes it); purge deletes it with dulm.conf.
printf '/srv/tool.exe\n' > "$root/etc/dulm/allow.list"
in_root dpkg --purge dulm >/dev/null 2>&1 || fail "dpkg --purge (second)"
in_root dpkg-query -W dulm >/dev/null 2>&1 && fail "dpkg still knows dulm"
leftovers=$(cd "$scratch/upper" && find . -mindepth 1 | while read -r p; do
  rel=${p#.}
  case "$rel" in
    /var/lib/dpkg/*|/var/log/dpkg.log|/var/cache/man|/var/cache/man/*|/opt/dulm) ;;
    /run|/run/*|/proc|/dev|/tmp) ;;
    *) if [ -d "$p" ] && [ ! -L "$p" ] && [ -d "$rel" ]; then :; else echo "$rel"; fi ;;
  esac
done)
[ -e "$root/opt/dulm" ] && fail "/opt/dulm is left"
if [ -z "$leftovers" ]; then pass "nothing of the package is left"; else
  fail "left behind: $(echo "$leftovers" | tr '\n' ' ')"; fi

if [ "$failures" -ne 0 ]; then echo "install_test: $failures failures"; exit 1; fi
echo "install_test: all checks passed"
