# shellcheck shell=bash disable=SC2154  # $log is set by the script that sources this file
# Sourced by the scripts that run a few long steps (run-service.sh, demo.sh); they set $log first.
# step TEXT COMMAND...: one line, the command's output into the log (shown when it fails).
step() {
  local text=$1
  shift
  printf '%s ... ' "$text" >&2
  local begun=$SECONDS
  if ! "$@" >>"$log" 2>&1; then
    echo "failed; its output (also in $log):" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "done ($((SECONDS - begun)) s)" >&2
}
