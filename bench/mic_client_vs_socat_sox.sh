#!/usr/bin/env bash
# CPU of mic_client recording a WAV with the level meter on, beside the standard-tools pipeline
#   socat -u TCP:127.0.0.1:30000 - | sox -t raw -r 16000 -e signed -b 16 -c 12 - out.wav
# in the same run: both connect to one service on the simulated array at the same time, each
# getting its own client task and stream, for SECONDS (default 20). Prints the CPU seconds of
# each side as a percentage of one core and the audio each side wrote.
# The meter's standard error goes to a file (one plain line a second); on a terminal it draws
# the same figures in place.
#
# Usage: bench/mic_client_vs_socat_sox.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR default: build)
# As root it runs in a network namespace of its own; otherwise port 30000 must be free.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
source "$(dirname "$0")/bench_common.sh"
bench_own_network_namespace "$build" "$seconds"
bench_require_built "$build/app_task_mic_dev" "$build/tools/mic_client" "$build/simarray/conf/normal.conf"
for tool in socat sox; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -INT "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/normal.conf "$build/app_task_mic_dev" \
  >service.log 2>&1 &
service_pid=$!
for _ in $(seq 50); do grep -q '^cccccccccc' service.log && break; sleep 0.1; done

# Each side in a shell of its own whose `times` reports the CPU of its children: wall seconds,
# then user and system seconds.
side() {
  local start end
  start=$(date +%s.%N)
  bash -c "$1; times" >"$2.times" 2>"$2.err" || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >"$2.wall"
}
side "'$build/tools/mic_client' --seconds $seconds --wav client.wav" client &
client_side=$!
side "timeout $seconds socat -u TCP:127.0.0.1:30000 - | sox -q -t raw -r 16000 -e signed -b 16 -c 12 - pipeline.wav" \
  pipeline &
pipeline_side=$!
wait "$client_side" "$pipeline_side"

# The second line of `times`: "XmY.YYYs XmZ.ZZZs" for the children.
cpu_of() {
  tail -n 1 "$1.times" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); n += t[1] * 60 + t[2] } printf "%.3f", n }'
}
audio_of() { soxi -D "$1" 2>/dev/null || echo 0; }
report() {
  local cpu wall
  cpu=$(cpu_of "$2")
  wall=$(cat "$2.wall")
  printf '%-16s: CPU %6.3f s over %6.2f s = %5.2f %% of a core; %s s of audio in %s\n' "$1" "$cpu" "$wall" \
    "$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.2f", 100 * c / w }')" "$(audio_of "$3")" "$3"
}
echo "one service on the simulated array, both clients at once, $seconds s"
report "mic_client" client client.wav
report "socat | sox" pipeline pipeline.wav
printf 'CPU ratio mic_client / pipeline: %s\n' \
  "$(awk -v a="$(cpu_of client)" -v b="$(cpu_of pipeline)" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
for f in client.err pipeline.err; do
  # The client's meter lines are its normal output; show only its summary's last lines.
  [ "$f" = client.err ] && { echo "--- mic_client summary"; tail -n 3 "$f"; continue; }
  [ -s "$f" ] && { echo "--- $f"; cat "$f"; }
done
exit 0
