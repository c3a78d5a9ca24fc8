#!/usr/bin/env bash
# A client that floods its connection with junk (zero bytes from /dev/zero through socat, as
# fast as loopback takes them) for SECONDS (default 10), beside a silent client that only
# streams: how fast the service's log grows, the CPU of the flooding client task, and the bytes
# the silent client received against 384000 B/s.
# Runs in a private network namespace of its own, on the simulated array.
#
# Usage: bench/junk_flood.sh [BUILD_DIR] [SECONDS]   (as root, for the namespace)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
if [[ ${MIC_BENCH_PRIVATE_NETWORK:-} != 1 ]]; then
  exec env MIC_BENCH_PRIVATE_NETWORK=1 unshare -n "$0" "$build" "$seconds"
fi
ip link set lo up

binary=$build/app_task_mic_dev
conf=$build/simarray/conf/normal.conf
source "$(dirname "$0")/bench_common.sh"
bench_require_built "$binary" "$conf"
bench_require_tools socat
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf

bench_enter_work_dir

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
now_ns() { awk '{ printf "%.0f", $1 * 1e9 }' /proc/uptime; }
size_of() { stat -c %s "$1"; }
newest_child() { pgrep -n -P "$1"; }
wait_for_count() {  # FILE TEXT N
  for _ in $(seq 200); do (($(grep -c "$2" "$1" 2>/dev/null || true) >= $3)) && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}

"$binary" >service.log 2>service.err &
pids+=("$!")
svc=$!
wait_for_count service.log cccccccccc 1

# The silent client first, so the flooder's client task is the newest child.
socat -u TCP:127.0.0.1:30000 CREATE:silent.raw &
pids+=("$!")
wait_for_count service.log 'services port : 11000' 1
# Both directions: junk out, and the flooder's own audio read and dropped.
socat -b 65536 TCP:127.0.0.1:30000 OPEN:/dev/zero &
pids+=("$!")
wait_for_count service.log 'services port : 11001' 1
flooder_task=$(newest_child "$svc")

log_before=$(size_of service.log)
silent_before=$(size_of silent.raw)
cpu_before=$(cpu_ns "$flooder_task")
start=$(now_ns)
sleep "$seconds"
wall=$(($(now_ns) - start))
log_grew=$(($(size_of service.log) - log_before))
silent_got=$(($(size_of silent.raw) - silent_before))
cpu_used=$(($(cpu_ns "$flooder_task") - cpu_before))

echo "junk flood for $(calc "$wall / 1e9") s:"
echo "  service log: $(calc "$log_grew / ($wall / 1e9) / 1024") KiB/s ($log_grew bytes)"
echo "  flooding client task: $(calc "100 * $cpu_used / $wall") % of a core"
echo "  dump lines: $(grep -c 'recv data: ' service.log), count lines: $(grep -c 'blocks not logged' service.log)"
echo "  silent client: $(calc "$silent_got / ($wall / 1e9)") B/s of 384000"
