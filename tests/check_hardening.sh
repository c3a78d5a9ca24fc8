#!/usr/bin/env bash
# Reads ELF binaries with readelf and fails unless each one is hardened: a position-independent
# executable, RELRO with every symbol bound at start (BIND_NOW), the stack protector's
# __stack_chk_fail and glibc's fortified *_chk calls among its imports.
#   tests/check_hardening.sh [--fortify | --no-fortify] BINARY...
# --no-fortify leaves out the *_chk check (a Debug build, which has no fortified calls).
set -euo pipefail
fortify=yes
case "${1:-}" in
  --fortify) shift ;;
  --no-fortify) fortify=no; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: tests/check_hardening.sh [--fortify | --no-fortify] BINARY..." >&2; exit 2; }

failures=0
for binary in "$@"; do
  before=$failures
  fail() {
    echo "FAIL: $binary: $*"
    failures=$((failures + 1))
  }
  [ -f "$binary" ] || { fail "missing"; continue; }
  header=$(readelf --file-header --wide "$binary")
  segments=$(readelf --program-headers --wide "$binary")
  dynamic=$(readelf --dynamic --wide "$binary")
  imports=$(readelf --dyn-syms --wide "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')

  grep -qE '^ +Type: +DYN ' <<<"$header" || fail "not a position-independent executable"
  grep -qw GNU_RELRO <<<"$segments" || fail "no GNU_RELRO segment"
  grep -qE '\(FLAGS\) .*\bBIND_NOW\b|\(FLAGS_1\) .*\bNOW\b' <<<"$dynamic" || fail "no BIND_NOW"
  grep -qx __stack_chk_fail <<<"$imports" || fail "no __stack_chk_fail import: no stack protector"
  chk=$(grep -E '^__.*_chk$' <<<"$imports" | grep -vx __stack_chk_fail || true)
  if [ "$fortify" = yes ]; then
    [ -n "$chk" ] || fail "no fortified *_chk import"
  fi
  [ "$failures" -ne "$before" ] || echo "$binary: PIE, RELRO, BIND_NOW, __stack_chk_fail, fortified: $(echo $chk)"
done
[ "$failures" -eq 0 ] || { echo "$failures hardening checks failed"; exit 1; }
