#!/usr/bin/env bash
# The board's panel unit (mic-panel.service) as systemd would run it, without systemd: its
# ExecStartPre step in a temporary state directory makes the token file once (0600, 32 hex
# digits, random) and keeps it over a restart; its ExecStart line, run in a network namespace of
# its own with the state directory put in, serves the panel with that token, the same after a
# restart. The ExecStart part needs a mic_client with --web-token-file (its --help says so);
# without it that part is left out, saying so.
#   tests/test_panel_unit.sh BUILD_DIR
set -euo pipefail
build=$1
if [ "${MIC_PANEL_UNIT_IN_NAMESPACE:-}" != 1 ]; then
  export MIC_PANEL_UNIT_IN_NAMESPACE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n -- "$0" "$@"
  fi
  exec unshare -r -n -- "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
panel_pid=
trap '[ -z "$panel_pid" ] || kill "$panel_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
unit=$prefix/lib/systemd/system/mic-panel.service
[ -f "$unit" ] || fail "$unit missing"

# The step as systemd hands it to sh: one quoted argument of /bin/sh -ec, with nothing in it that
# systemd would expand or unescape first (%, $, \), so that the text run here is the text run there.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ "$(grep -c '^ExecStartPre=' "$unit")" = 1 ] || fail "$unit has not exactly one ExecStartPre"
case "$pre" in
  "/bin/sh -ec '"*"'") step=${pre#"/bin/sh -ec '"}; step=${step%"'"} ;;
  *) fail "ExecStartPre is not /bin/sh -ec '...': $pre" ;;
esac
case "$step" in *[%\$\\\']*) fail "the step holds a character systemd treats specially: $step" ;; esac
token_step() { (cd "$1" && umask 0000 && /bin/sh -ec "$step") || fail "the token step failed in $1"; }

# check_token DIR: a regular file of 32 lowercase hex digits and no newline, readable by its
# owner only; the takes directory beside it.
check_token() {
  local file=$1/token
  [ -f "$file" ] && [ ! -L "$file" ] || fail "$file is not a regular file"
  [ "$(stat -c %a "$file")" = 600 ] || fail "$file has mode $(stat -c %a "$file"), not 600"
  grep -qxE '[0-9a-f]{32}' "$file" && [ "$(wc -c <"$file")" = 32 ] || fail "$file holds '$(cat "$file")'"
  [ -d "$1/takes" ] && [ "$(stat -c %a "$1/takes")" = 700 ] || fail "$1/takes is not a directory of mode 700"
  [ ! -e "$1/token.new" ] || fail "$1/token.new left behind"
}

first=$work/state-a
mkdir "$first"
token_step "$first"
check_token "$first"
token=$(cat "$first/token")
# A restart: the token stays.
token_step "$first"
check_token "$first"
[ "$(cat "$first/token")" = "$token" ] || fail "a restart changed the token"
# Another board (a fresh state directory) gets another token.
second=$work/state-b
mkdir "$second"
token_step "$second"
check_token "$second"
[ "$(cat "$second/token")" != "$token" ] || fail "two first starts made the same token"
# An empty token file (a start cut short before the rename, on a file system that lost it) is
# made again; a half-written token.new is replaced.
: >"$second/token"
echo 0123 >"$second/token.new"
token_step "$second"
check_token "$second"
echo "token step: made once, 0600, 32 hex digits, kept over a restart"

# The ExecStart line, the state directory put in for /var/lib/mic-panel.
start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a argv <<<"${start//\/var\/lib\/mic-panel/$first}"
[ "${argv[0]}" = "$prefix/bin/mic_client" ] || fail "ExecStart runs ${argv[0]}"
if ! "${argv[0]}" --help | grep -q -- '--web-token-file'; then
  echo "not run: this mic_client has no --web-token-file yet, so the unit's ExecStart line cannot start it"
  exit 0
fi
for option in --web --web-dir; do
  "${argv[0]}" --help | grep -q -- "$option " || fail "mic_client --help lists no $option"
done
# serve_once NAME: the line runs until its panel prints its address with the token (read from its
# standard error as it comes, as the journal would get it), then ends on SIGTERM.
serve_once() {
  local log=$work/panel-$1.log line found=
  rm -f "$work/stderr"
  mkfifo "$work/stderr"
  (cd "$first" && exec "${argv[@]}") 2>"$work/stderr" &
  panel_pid=$!
  exec {err}<"$work/stderr"
  while IFS= read -r -t 60 -u "$err" line; do
    printf '%s\n' "$line" >>"$log"
    case "$line" in *"token=$token"*) found=1; break ;; esac
  done
  [ -n "$found" ] || { cat "$log"; fail "$1: no address with the token file's token"; }
  ! tr '\0' ' ' <"/proc/$panel_pid/cmdline" | grep -q "$token" || fail "$1: the token is on the command line"
  kill -TERM "$panel_pid"
  cat <&"$err" >>"$log"
  exec {err}<&-
  wait "$panel_pid" || true
  panel_pid=
}
serve_once first
token_step "$first"
serve_once restarted
[ "$(cat "$first/token")" = "$token" ] || fail "the token changed over a restart of the panel"
echo "ExecStart: the panel serves with the token file's token, the same after a restart"
