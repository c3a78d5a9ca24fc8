#!/usr/bin/env bash
# scripts/package.sh arm64 on a machine that lacks the arm64 architecture (a dpkg stand-in says
# so, and records instead of adding it): it says what it will add and that apt may upgrade host
# packages, asks on a terminal and changes nothing on "no"; with --yes, or without a terminal,
# it goes on without asking.
#   tests/test_package_question.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
command -v script >/dev/null || { echo "skipped: no script(1) for a terminal"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The stand-in: no foreign architecture, and --add-architecture only noted (then the script
# stops there, before it installs or builds anything).
mkdir "$work/bin"
cat >"$work/bin/dpkg" <<STANDIN
#!/bin/sh
case "\$1" in
  --print-foreign-architectures) exit 0 ;;
  --add-architecture) echo "add \$2" >>"$work/dpkg.log"; exit 1 ;;
esac
exec /usr/bin/dpkg "\$@"
STANDIN
chmod +x "$work/bin/dpkg"
run() { PATH=$work/bin:$PATH "$@"; }

# On a terminal, answered "n".
status=0
echo n | run script -qec "$source_dir/scripts/package.sh arm64" /dev/null >"$work/no.out" 2>&1 || status=$?
tr -d '\r' <"$work/no.out" >"$work/no.txt"
cat "$work/no.txt"
[ "$status" -eq 1 ] || fail "answered no: status $status, not 1"
for line in "The cross build for arm64 changes this system first:" \
    "  - dpkg gets the foreign architecture arm64 (dpkg --add-architecture arm64)" \
    "    upgrade packages of this machine (libc6 and others) to the version of their arm64 copies" \
    "nothing was changed"; do
  grep -qF -- "$line" "$work/no.txt" || fail "no line: $line"
done
grep -qF "Go on? [y/N]" "$work/no.txt" || fail "no question on a terminal"
[ ! -e "$work/dpkg.log" ] || fail "answered no, yet: $(cat "$work/dpkg.log")"

# --yes on a terminal, and no terminal: no question, straight to the change.
for how in yes no-terminal; do
  rm -f "$work/dpkg.log"
  if [ $how = yes ]; then
    run script -qec "$source_dir/scripts/package.sh --yes arm64" /dev/null </dev/null >"$work/$how.out" 2>&1 || true
  else
    run "$source_dir/scripts/package.sh" arm64 </dev/null >"$work/$how.out" 2>&1 || true
  fi
  ! grep -qF "Go on?" "$work/$how.out" || fail "$how: asked"
  grep -qF "The cross build for arm64 changes this system first:" "$work/$how.out" || fail "$how: did not say what it adds"
  [ "$(cat "$work/dpkg.log" 2>/dev/null)" = "add arm64" ] || fail "$how: did not go on to add the architecture"
done
echo "package.sh says what it adds, asks on a terminal, and --yes or no terminal goes on"
