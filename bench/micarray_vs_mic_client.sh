#!/usr/bin/env bash
# CPU of arecord recording a WAV through the capture device "micarray",
#   arecord -D micarray:127.0.0.1 -f S16_LE -c 12 -r 16000 --period-size=P -d SECONDS a.wav
# beside `mic_client --wav` of the same stream, in one run: both connect to one service on the
# simulated array at the same time, for SECONDS (default 30), once with periods of 320 frames
# and once with 1600. Prints the CPU of each as a percentage of one core and their ratio (the
# goal: arecord through the plugin at most 1.0 times mic_client), and the audio each wrote.
#
# Usage: bench/micarray_vs_mic_client.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR default: build)
# As root it runs in a network namespace of its own; otherwise port 30000 must be free.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-30}
source "$(dirname "$0")/bench_common.sh"
bench_own_network_namespace "$build" "$seconds"
bench_require_built "$build/app_task_mic_dev" "$build/tools/mic_client" "$build/simarray/conf/shared.conf" \
  "$build/micarray/conf/micarray.conf"
bench_require_tools arecord soxi
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
bench_enter_work_dir

ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/shared.conf "$build/app_task_mic_dev" \
  >service.log 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^cccccccccc' service.log && break; sleep 0.1; done

cpu_of() { awk '{ printf "%.3f", $1 + $2 }' "$1.time"; }
wall_of() { awk '{ print $3 }' "$1.time"; }
report() {
  local cpu wall
  cpu=$(cpu_of "$2")
  wall=$(wall_of "$2")
  printf '  %-28s: CPU %6.3f s over %6.2f s = %5.2f %% of a core; %s s of audio\n' "$1" "$cpu" "$wall" \
    "$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" "$(soxi -D "$3" 2>/dev/null || echo 0)"
}

echo "one service on the simulated array, both clients at once, $seconds s each run"
for period in 320 1600; do
  /usr/bin/env time -f '%U %S %e' -o client.time "$build/tools/mic_client" -q --seconds "$seconds" \
    --wav client.wav 2>client.err &
  client=$!
  /usr/bin/env time -f '%U %S %e' -o arecord.time env \
    ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/micarray/conf/micarray.conf \
    arecord -q -D micarray:127.0.0.1 -f S16_LE -c 12 -r 16000 --period-size="$period" \
    --buffer-size=$((period * 4)) -d "$seconds" arecord.wav 2>arecord.err &
  arecord=$!
  wait "$client" "$arecord" || true
  echo "periods of $period frames:"
  report "arecord -D micarray" arecord arecord.wav
  report "mic_client --wav" client client.wav
  printf '  CPU ratio arecord through the plugin / mic_client: %s (goal: at most 1.0)\n' \
    "$(awk -v a="$(cpu_of arecord)" -v b="$(cpu_of client)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  [ ! -s arecord.err ] || { echo "--- arecord"; cat arecord.err; }
done
exit 0
