#!/usr/bin/env bash
# CPU of mic_client writing a WAV (the level meter on) beside ffmpeg writing the same WAV,
#   ffmpeg -f s16le -ar 16000 -ac 12 -i tcp://127.0.0.1:30000 -t SECONDS out.wav
# in the same run: both connect to one service on the simulated array at the same time, each
# getting its own client task and stream, for SECONDS (default 60). Prints the CPU seconds of
# each as a percentage of one core, their ratio (the goal: mic_client at most 1.0 times
# ffmpeg), the write calls each made and the audio each wrote.
#
# Usage: bench/mic_client_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR default: build)
# As root it runs in a network namespace of its own; otherwise port 30000 must be free.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
source "$(dirname "$0")/bench_common.sh"
bench_own_network_namespace "$build" "$seconds"
bench_require_built "$build/app_task_mic_dev" "$build/tools/mic_client" "$build/simarray/conf/normal.conf"
bench_require_tools ffmpeg soxi
bench_enter_work_dir

# The service on the shared array: both clients open the device through it at once.
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/normal.conf "$build/app_task_mic_dev" \
  >service.log 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^cccccccccc' service.log && break; sleep 0.1; done

# One side: its CPU (user + system, from /proc when it has ended, through wait4's rusage in
# GNU time's format) and its write calls (syscw of /proc/PID/io, read just before it ends).
side() {
  local name=$1
  shift
  /usr/bin/env time -f '%U %S %e' -o "$name.time" "$@" 2>"$name.err" &
  local runner=$!
  local pid=""
  for _ in $(seq 100); do pid=$(pgrep -P "$runner" | head -n 1) && [ -n "$pid" ] && break; sleep 0.05; done
  : >"$name.io"
  while kill -0 "$pid" 2>/dev/null; do
    cat "/proc/$pid/io" >"$name.io.new" 2>/dev/null && mv "$name.io.new" "$name.io"
    sleep 0.5
  done
  wait "$runner" || true
}
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
side client "$build/tools/mic_client" --seconds "$seconds" --wav client.wav &
client_side=$!
side ffmpeg ffmpeg -nostdin -v error -f s16le -ar 16000 -ac 12 -i tcp://127.0.0.1:30000 -t "$seconds" ffmpeg.wav &
ffmpeg_side=$!
wait "$client_side" "$ffmpeg_side"

cpu_of() { awk '{ printf "%.3f", $1 + $2 }' "$1.time"; }
writes_of() { awk '$1 == "syscw:" { print $2 }' "$1.io"; }
report() {
  local cpu wall
  cpu=$(cpu_of "$2")
  wall=$(awk '{ print $3 }' "$2.time")
  printf '%-10s: CPU %6.3f s over %6.2f s = %5.2f %% of a core; %s write calls (up to the last 0.5 s); %s s of audio\n' \
    "$1" "$cpu" "$wall" "$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" \
    "$(writes_of "$2")" "$(soxi -D "$3" 2>/dev/null || echo 0)"
}
echo "one service on the simulated array, both clients at once, $seconds s"
report mic_client client client.wav
report ffmpeg ffmpeg ffmpeg.wav
printf 'CPU ratio mic_client / ffmpeg: %s (goal: at most 1.0)\n' \
  "$(awk -v a="$(cpu_of client)" -v b="$(cpu_of ffmpeg)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
[ ! -s ffmpeg.err ] || { echo "--- ffmpeg"; cat ffmpeg.err; }
exit 0
