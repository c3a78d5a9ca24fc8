#!/usr/bin/env bash
# Side by side on the same simulated array for SECONDS (default 20): the live capture stream
# onto one loopback client, and the standard-tools pipeline
#   arecord -D plughw:2,0 -c 12 -r 16000 -f S16_LE -t raw --period-size=64 | socat -u - TCP-LISTEN:...
# with the same client. Prints the CPU seconds of each side, the bytes each client received
# against the expected 384000 B/s, frames lost or misaligned, and the CPU ratio.
#
# The "shared" array admits both opens at once (the "normal" one refuses a second, as the
# hardware does).
#
# Usage: bench/live_stream_vs_arecord.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR default: build)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
driver=$build/bench/live_stream_driver
conf=$build/simarray/conf/shared.conf
source "$(dirname "$0")/bench_common.sh"
bench_require_built "$driver" "$conf"
bench_require_tools arecord socat
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf

port_stream=${PORT_STREAM:-30701}
port_pipeline=${PORT_PIPELINE:-30702}
bench_enter_work_dir

ticks=$(getconf CLK_TCK)
# utime + stime of one process, in seconds.
cpu_of() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # the command name may hold spaces
  read -r -a f <<<"$stat"
  awk -v u="${f[11]}" -v s="${f[12]}" -v t="$ticks" 'BEGIN { printf "%.3f", (u + s) / t }'
}

start=$(date +%s.%N)
"$driver" serve "$port_stream" >stream.out 2>stream.err &
stream_pid=$!
pids+=("$stream_pid")

mkfifo pipeline.fifo
socat -u - "TCP-LISTEN:$port_pipeline,bind=127.0.0.1,reuseaddr" <pipeline.fifo 2>socat.err &
socat_pid=$!
pids+=("$socat_pid")
arecord -q -D plughw:2,0 -c 12 -r 16000 -f S16_LE -t raw --period-size=64 >pipeline.fifo \
  2>arecord.err &
arecord_pid=$!
pids+=("$arecord_pid")

# Each client prints one line after its measurement and then holds its connection, so the
# servers are still there to be measured.
mkfifo client_stream.fifo client_pipeline.fifo
"$driver" count "$port_stream" "$seconds" >client_stream.fifo &
pids+=("$!")
"$driver" count "$port_pipeline" "$seconds" >client_pipeline.fifo &
pids+=("$!")
exec 3<client_stream.fifo 4<client_pipeline.fifo
read -r result_stream <&3 || result_stream="no result"
read -r result_pipeline <&4 || result_pipeline="no result"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
elapsed=$(calc "$(date +%s.%N) - $start")
cpu_stream=$(cpu_of "$stream_pid")
cpu_arecord=$(cpu_of "$arecord_pid")
cpu_socat=$(cpu_of "$socat_pid")
cpu_pipeline=$(calc "$cpu_arecord + $cpu_socat")

printf 'run of %.1f s (clients measured %s s each)\n' "$elapsed" "$seconds"
printf 'live stream      : CPU %6.3f s (%5.2f %% of a core)   client: %s\n' "$cpu_stream" \
  "$(calc "100 * $cpu_stream / $elapsed")" "$result_stream"
printf 'arecord | socat  : CPU %6.3f s (%5.2f %% of a core; arecord %.3f s, socat %.3f s)   client: %s\n' \
  "$cpu_pipeline" "$(calc "100 * $cpu_pipeline / $elapsed")" "$cpu_arecord" "$cpu_socat" \
  "$result_pipeline"
if [[ $(calc "$cpu_pipeline > 0") != 0.000000 ]]; then
  printf 'CPU ratio stream / pipeline: %.2f\n' "$(calc "$cpu_stream / $cpu_pipeline")"
fi
for f in stream.err arecord.err socat.err; do
  [[ -s $f ]] && { echo "--- $f"; cat "$f"; }
done
exit 0
