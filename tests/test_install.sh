#!/usr/bin/env bash
# cmake --install checks: tests/test_install.sh BUILD_DIR files|verify
#   files:  installs into a temporary prefix, and with DESTDIR and the prefix /usr as a package
#           does, and checks the programs and the units (the service's, the panel's) that land there.
#   verify: systemd-analyze verify on each installed unit, and its security exposure at most 2.0;
#           status 77 (skipped) without systemd.
set -euo pipefail
build=$1
mode=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
unit=$prefix/lib/systemd/system/app_task_mic_dev.service
panel_unit=$prefix/lib/systemd/system/mic-panel.service

if [ "$mode" = verify ]; then
  if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze is not installed (package systemd), so the unit cannot be verified here"
    exit 77
  fi
  # Only the unit's own findings count; verify also loads the units it names (network.target...)
  # and looks up the manual pages of Documentation=, here the ones installed into the prefix.
  export MANPATH=$prefix/share/man
  for checked in "$unit" "$panel_unit"; do
    if ! systemd-analyze verify "$checked" >"$work/verify.log" 2>&1; then
      cat "$work/verify.log"
      fail "systemd-analyze verify $checked"
    fi
    cat "$work/verify.log"
    echo "systemd-analyze verify: $checked passes"
    # The unit's own exposure, as systemd rates it: at most 2.0 of 10.
    systemd-analyze security --offline=true "$checked" >"$work/security.log" 2>&1 || true
    score=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security.log")
    [ -n "$score" ] || { cat "$work/security.log"; fail "systemd-analyze security gave no score for $checked"; }
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { grep '✗' "$work/security.log"; fail "$checked: exposure $score is above 2.0"; }
    echo "systemd-analyze security: $checked scores $score"
  done
  # The example drop-in, in place beside the unit: every line of it is taken.
  example=$prefix/share/doc/app_task_mic_dev/restrict-clients.conf.example
  [ -f "$example" ] || fail "$example missing"
  mkdir -p "$unit.d"
  cp "$example" "$unit.d/restrict-clients.conf"
  systemd-analyze verify "$unit" >"$work/dropin.log" 2>&1 || { cat "$work/dropin.log"; fail "verify with the drop-in"; }
  ! grep -n "restrict-clients.conf" "$work/dropin.log" || fail "systemd-analyze has findings in the drop-in"
  echo "systemd-analyze verify: the unit with the example drop-in passes"
  exit 0
fi

for program in app_task_mic_dev mic_client; do
  [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program missing or not executable"
  cmp -s "$prefix/bin/$program" "$build/$( [ $program = mic_client ] && echo tools/ )$program" ||
    fail "$prefix/bin/$program differs from the build's"
done
"$prefix/bin/mic_client" --help | grep -q "nothing listens at HOST:PORT" || fail "installed mic_client --help"
for page in man1/mic_client.1 man8/app_task_mic_dev.8; do
  gzip -dc "$prefix/share/man/$page.gz" | cmp -s - "$(dirname "$0")/../docs/man/$(basename "$page")" ||
    fail "$prefix/share/man/$page.gz is not the project's page"
done
man -w -M "$prefix/share/man" mic_client >/dev/null || fail "man finds no mic_client page under $prefix/share/man"
for doc in copyright changelog.gz README.md; do
  [ -f "$prefix/share/doc/app_task_mic_dev/$doc" ] || fail "$prefix/share/doc/app_task_mic_dev/$doc missing"
done

[ -f "$unit" ] || fail "$unit missing"
expect_line() { grep -qxF "$1" "$2" || fail "$2 lacks the line: $1"; }
expect_line "ExecStart=$prefix/bin/app_task_mic_dev" "$unit"
for line in StateDirectory=app_task_mic_dev WorkingDirectory=%S/app_task_mic_dev Restart=on-failure \
    NoNewPrivileges=yes ProtectSystem=strict "DeviceAllow=char-alsa rw" "DeviceAllow=/dev/quillmar_mic rw" \
    StandardOutput=journal WantedBy=multi-user.target Type=notify SystemCallFilter=@system-service \
    ProcSubset=pid UMask=0077 LimitRTPRIO=10; do
  expect_line "$line" "$unit"
done
# The capture thread may ask for real-time scheduling, up to the priority the unit allows.
! grep -n '^RestrictRealtime=' "$unit" || fail "$unit forbids real-time scheduling"
! grep -nE '@[A-Z_]+@' "$unit" || fail "$unit keeps a placeholder"

# The board's panel: the installed client against the service on this machine, on port 8080 of
# every address, its token from a file of its state directory; off until enabled, as the service.
[ -f "$panel_unit" ] || fail "$panel_unit missing"
expect_line "ExecStart=$prefix/bin/mic_client 127.0.0.1 --web 0.0.0.0:8080 --web-dir /var/lib/mic-panel/takes --web-token-file /var/lib/mic-panel/token" "$panel_unit"
for line in DynamicUser=yes StateDirectory=mic-panel WorkingDirectory=%S/mic-panel Restart=on-failure \
    NoNewPrivileges=yes ProtectSystem=strict PrivateDevices=yes StandardError=journal UMask=0077 \
    SystemCallFilter=@system-service SystemCallFilter=~@privileged WantedBy=multi-user.target \
    Wants=app_task_mic_dev.service; do
  expect_line "$line" "$panel_unit"
done
! grep -n -- '--web-token ' "$panel_unit" || fail "$panel_unit puts the token on the command line"
! grep -nE '@[A-Z_]+@' "$panel_unit" || fail "$panel_unit keeps a placeholder"

# As a package installs: DESTDIR, prefix /usr; the unit names the binary at its final place.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/stage.log" || { cat "$work/stage.log"; fail "staged install"; }
staged=$work/stage/usr/lib/systemd/system/app_task_mic_dev.service
[ -x "$work/stage/usr/bin/app_task_mic_dev" ] && [ -x "$work/stage/usr/bin/mic_client" ] || fail "staged programs"
expect_line "ExecStart=/usr/bin/app_task_mic_dev" "$staged"
grep -q '^ExecStart=/usr/bin/mic_client ' "$work/stage/usr/lib/systemd/system/mic-panel.service" || fail "staged panel unit"
echo "installed files are in place"
