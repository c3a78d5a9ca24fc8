#!/usr/bin/env bash
# The service's system calls in steady state: the service on the simulated array with N clients
# (socat readers, default 10), every thread of it (and the client tasks) traced for a window once the clients stream,
# then the count of each call per period of the device, and the copy's writes with their sizes.
# In steady state a period is one epoll_wait, one read (the device's timer) and one sendto per
# client, and the copy "test.pcm" is written once per 256 KiB.
#
# Usage: bench/steady_strace.sh BUILD_DIR [N]   (as root: runs in a network namespace of its own)
# STEADY_SECONDS (default 10) is the length of the window.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [N]" >&2; exit 2; }
build=$(cd "$1" && pwd)
clients=${2:-10}
seconds=${STEADY_SECONDS:-10}
. "$repo/bench/bench_common.sh"
bench_own_network_namespace "$build" "$clients"
service=$build/app_task_mic_dev
conf=$build/simarray/conf/shared.conf
bench_require_built "$service" "$conf"
bench_require_tools strace socat
((clients >= 1 && clients <= 10)) || { echo "N: 1 to 10 clients" >&2; exit 2; }
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf
bench_enter_work_dir

wait_for() {  # FILE TEXT
  for _ in $(seq 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}

"$service" >service.log 2>service.err &
svc=$!
pids+=("$svc")
wait_for service.log '^cccccccccc'
for ((i = 0; i < clients; ++i)); do
  socat -u TCP:127.0.0.1:30000 OPEN:/dev/null &
  pids+=("$!")
done
wait_for service.log "register client task in fifo $((clients - 1)) table"
# Past the forks and the device's open.
sleep 2
copy_fd=-1
for fd in /proc/"$svc"/fd/*; do
  if [[ $(readlink "$fd") == "$PWD/test.pcm" ]]; then copy_fd=${fd##*/}; fi
done
timeout -s INT "$seconds" strace -qq -f -ttt -e trace='!clock_gettime,clock_nanosleep' -o trace.txt -p "$svc" || true
kill "$svc"

# One line per call: "TID TIME name(args) = result", or its unfinished and resumed halves. The
# periods are counted from the window's length as traced, at the device's rate.
awk -v copy_fd="$copy_fd" -v clients="$clients" '
  {
    if (first == "") first = $2
    last = $2
    line = $0; sub(/^[0-9]+ +[0-9.]+ +/, "", line)
  }
  line ~ /^<\.\.\. / { next }
  {
    name = line; sub(/\(.*/, "", name)
    if (name !~ /^[a-z_0-9]+$/) next
    ++count[name]
    if (name == "write" && index(line, "write(" copy_fd ",") == 1) {
      ++copy_writes
      n = line; sub(/.*= /, "", n); copy_bytes += n + 0
    }
    if (name == "sendto") { n = line; sub(/.*= /, "", n); if (n + 0 > 0) { ++sends; sent += n + 0 } }
  }
  END {
    # The device delivers a period per its timer expiry: the period is what a send carries.
    period_bytes = sends ? sent / sends : 0
    seconds = last - first
    periods = period_bytes ? seconds * 384000 / period_bytes : 0
    printf "steady strace: %d client(s), %.1f s, periods of %.0f bytes: %.0f periods\n", clients, seconds, period_bytes, periods
    for (name in count) printf "  %-16s %7d calls, %6.3f a period\n", name, count[name], periods ? count[name] / periods : 0 | "sort -k2 -n -r"
    close("sort -k2 -n -r")
    printf "copy: %d writes of %.0f bytes on average (one per %.0f periods)\n", copy_writes, copy_writes ? copy_bytes / copy_writes : 0, copy_writes ? periods / copy_writes : 0
    printf "steady-strace: per period epoll_wait %.2f, read %.2f, sendto %.2f; copy write every %.0f KiB\n", count["epoll_wait"] / periods, count["read"] / periods, count["sendto"] / periods, copy_writes ? copy_bytes / copy_writes / 1024 : 0
  }' trace.txt
