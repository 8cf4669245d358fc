#!/bin/sh
# check-manpage.sh PAGE
# Renders a manual page the way `man -l` does, with all of groff's warnings on; any warning
# or error fails the check.
set -eu
out=$(groff -k -ww -man -Tutf8 -z "$1" 2>&1)
if [ -n "$out" ]; then
  printf 'groff -k -ww -man %s:\n%s\n' "$1" "$out"
  exit 1
fi
if command -v man >/dev/null 2>&1; then
  out=$(MANWIDTH=80 man --warnings=w -l "$1" 2>&1 >/dev/null)
  if [ -n "$out" ]; then
    printf 'man -l %s:\n%s\n' "$1" "$out"
    exit 1
  fi
fi
