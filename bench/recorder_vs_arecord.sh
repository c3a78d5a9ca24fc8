#!/usr/bin/env bash
# Side by side on the same simulated array, at the same time: one triggered recording (stopped
# by the watchdog about ten seconds after it starts, into base.pcm) and
#   arecord -D hw:2,0 -c 16 -f S16_LE -r 16000 --buffer-time=500000 --period-time=125000
# for 10 s into a raw file. Prints the CPU seconds of each, the audio each file holds, and
# the CPU ratio.
#
# The "shared" array admits both opens at once (the "normal" one refuses a second, as the
# hardware does).
#
# Usage: bench/recorder_vs_arecord.sh [BUILD_DIR]   (BUILD_DIR default: build)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
driver=$build/bench/recorder_driver
conf=$build/simarray/conf/shared.conf
for need in "$driver" "$conf"; do
  [[ -e $need ]] || { echo "missing $need: build the project first" >&2; exit 1; }
done
command -v arecord >/dev/null || { echo "missing arecord" >&2; exit 1; }
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Wall, user and system seconds of one command, in FILE.
timed() {
  local file=$1
  shift
  { TIMEFORMAT='%R %U %S'; time "$@"; } 2>"$file"
}
timed recorder.time "$driver" >recorder.log 2>recorder.err &
timed arecord.time arecord -q -D hw:2,0 -c 16 -f S16_LE -r 16000 --buffer-time=500000 \
  --period-time=125000 -t raw -d 10 arecord.raw 2>arecord.err &
wait

bytes_per_second=$((16000 * 32))
report() {
  local label=$1 times=$2 file=$3
  read -r wall user sys <"$times"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v b="$(stat -c %s "$file")" \
    -v r="$bytes_per_second" 'BEGIN {
      printf "%-10s: CPU %.3f s (user %.3f, system %.3f) in %.2f s wall (%.3f %% of a core); %d bytes = %.3f s of audio\n",
        l, u + s, u, s, w, 100 * (u + s) / w, b, b / r }'
}
report recorder recorder.time base.pcm
report arecord arecord.time arecord.raw
read -r _ ru rs <recorder.time
read -r _ au as <arecord.time
awk -v ru="$ru" -v rs="$rs" -v au="$au" -v as="$as" 'BEGIN {
  if (au + as > 0) printf "CPU ratio recorder / arecord: %.2f\n", (ru + rs) / (au + as) }'
echo "recorder log: $(grep -c 'chunk size' recorder.log) periods, last line: $(tail -n 1 recorder.log)"
for f in recorder.err arecord.err; do
  [[ -s $f ]] && { echo "--- $f"; cat "$f"; }
done
exit 0
