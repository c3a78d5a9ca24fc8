#!/usr/bin/env bash
# The whole system in one command, on any machine: installs what is missing, builds, starts the
# service on the simulated microphone array in a temporary working directory, records 3 s with
# mic_client into ./demo.wav with the level meter showing, sends one command frame (AI model
# "face"), prints where the file is and the service's log lines for that client, and stops
# everything it started (also on Ctrl-C).
# As root the service and the client run in a network namespace of their own, so a service
# already listening on port 30000 is never met; otherwise port 30000 must be free.
# One line per step; the output of apt and of the build goes to build/demo.log and is shown
# only when a step fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
seconds=3

# The service and the client, in the current network: run_demo WORK_DIR OUTPUT_DIR
service_pid=""
run_demo() {
  local work=$1 out=$2 status=0
  stop_service() {
    if [ -n "$service_pid" ]; then
      kill -INT "$service_pid" 2>/dev/null || true
      wait "$service_pid" 2>/dev/null || true
      service_pid=""
    fi
  }
  trap stop_service EXIT
  trap 'stop_service; exit 130' INT
  trap 'stop_service; exit 143' TERM
  cd "$work"
  ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/tones.conf \
    "$build/app_task_mic_dev" >service.log 2>&1 &
  service_pid=$!
  # Its last start-up line says that the listener is up.
  for _ in $(seq 50); do grep -q '^cccccccccc' service.log && break; sleep 0.1; done
  grep -q '^cccccccccc' service.log || { cat service.log; echo "the service did not start" >&2; return 1; }

  echo "== recording ${seconds} s with: mic_client --seconds $seconds --wav demo.wav --model face"
  "$build/tools/mic_client" --seconds "$seconds" --wav "$out/demo.wav" --model face || status=$?
  # The client task ends when the client has gone; its lines are complete once it is reaped.
  for _ in $(seq 50); do
    grep -q 'pid task exit' service.log || ! kill -0 "$service_pid" 2>/dev/null && break
    sleep 0.1
  done
  stop_service
  echo
  echo "== the service's log lines for that client"
  sed -n '/^father cur pid/,$p' service.log | tr -d '\r'
  echo
  if [ "$status" -eq 0 ]; then
    echo "== recorded: $out/demo.wav ($(stat -c %s "$out/demo.wav") bytes, 12 channels, 16000 Hz)"
    echo "   (the simulated array's tones variant: channel c carries a tone of 300 + 500 c Hz, and every"
    echo "   half second a chirp reaches the twelve channels with small delays)"
  else
    echo "== mic_client ended with status $status" >&2
  fi
  return "$status"
}

if [ "${1:-}" = --in-namespace ]; then
  ip link set lo up
  run_demo "$2" "$3"
  exit
fi

mkdir -p "$build"
log=$build/demo.log
: >"$log"
# shellcheck source=scripts/step.sh
source "$repo/scripts/step.sh"
step "packages (scripts/install-deps.sh)" "$repo/scripts/install-deps.sh"
step "building $build" "$repo/scripts/build.sh" "$build"
work=$(mktemp -d /tmp/mic_demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$(pwd)
if [ "$(id -u)" -eq 0 ]; then
  unshare -n -- bash "$0" --in-namespace "$work" "$out"
else
  if (exec 3<>/dev/tcp/127.0.0.1/30000) 2>/dev/null; then
    echo "port 30000 is taken here (a service already runs?); run the demo as root, which gives it a" \
      "network namespace of its own" >&2
    exit 1
  fi
  run_demo "$work" "$out"
fi
