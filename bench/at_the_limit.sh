#!/usr/bin/env bash
# The service at the limit, each comparison paired: both sides run at once, each pinned to a CPU
# of its own (taskset), the two CPUs swapped every repetition and within its window (see
# measure_window), on the same simulated array
# ("shared": any number of opens), with the same clients:
#   - the service with 10 and with 1 streaming client against bench/minimal_sender.c with as
#     many, both keeping the copy test.pcm;
#   - `mic_client --web` with one page listening (headless chromium, bench/web_panel_page.mjs;
#     the browser is on neither side) against `mic_client --wav`, both on one service.
# Each repetition measures the CPU of every process of a side over the same steady window (a
# cgroup per side where /sys/fs/cgroup can be written, cgroup v2 or v1's cpuacct; otherwise the
# scheduler's run time of each process from /proc), and records the load average and the idle
# share of the two pinned CPUs over that window (what others left them: a busy machine shows in
# it). Prints one line per repetition, then min/median/max of each ratio; the last line is
# the summary.
#
# Usage: bench/at_the_limit.sh BUILD_DIR   (as root: runs in a network namespace of its own)
# AT_LIMIT_SECONDS (default 30) is the length of a repetition, AT_LIMIT_REPETITIONS (default 5,
# at least 5) their count, AT_LIMIT_CPUS two CPU numbers (default: the last two), AT_LIMIT_SWAPS
# the parts of a window with the CPUs swapped between them (default 6). AT_LIMIT_ONLY
# runs a part only: "loop" (both loop comparisons), "loop10", "loop1" or "panel"; the last line
# then says which part was not run.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
. "$repo/bench/bench_common.sh"
bench_own_network_namespace "$build"
seconds=${AT_LIMIT_SECONDS:-30}
repetitions=${AT_LIMIT_REPETITIONS:-5}
((repetitions >= 5)) || { echo "at least 5 repetitions" >&2; exit 2; }
swaps=${AT_LIMIT_SWAPS:-6}
((swaps >= 1)) || { echo "AT_LIMIT_SWAPS: at least 1" >&2; exit 2; }
only=${AT_LIMIT_ONLY:-}
case $only in
  '' | loop | loop10 | loop1 | panel) ;;
  *) echo "AT_LIMIT_ONLY: loop, loop10, loop1 or panel" >&2; exit 2 ;;
esac
runs() {  # PART (loop10, loop1, panel): whether it runs
  [[ -z $only || $only == "$1" || ($only == loop && $1 == loop*) ]]
}
last=$(($(nproc) - 1))
read -r cpu_a cpu_b <<<"${AT_LIMIT_CPUS:-$((last - 1)) $last}"
service=$build/app_task_mic_dev
sender=$build/bench/minimal_sender
client=$build/tools/mic_client
conf=$build/simarray/conf/shared.conf
bench_require_built "$service" "$sender" "$client" "$conf" "$repo/tests/web/node_modules/playwright-core"
bench_require_tools taskset node chromium
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf
bench_enter_work_dir

# ---- CPU of a side ----
cgroup_root=
if [[ -f /sys/fs/cgroup/cgroup.controllers ]] && mkdir "/sys/fs/cgroup/at_limit.$$" 2>/dev/null; then
  cgroup_root=/sys/fs/cgroup cgroup_kind=v2
elif [[ -d /sys/fs/cgroup/cpuacct ]] && mkdir "/sys/fs/cgroup/cpuacct/at_limit.$$" 2>/dev/null; then
  cgroup_root=/sys/fs/cgroup/cpuacct cgroup_kind=v1
fi
if [[ -n $cgroup_root ]]; then
  rmdir "$cgroup_root/at_limit.$$"
  cpu_source="cgroup $cgroup_kind ($cgroup_root)"
else
  cpu_source="/proc: every process of a side"
fi
cleanup_all() {
  bench_cleanup
  [[ -n $cgroup_root ]] || return 0
  local g
  for g in "$cgroup_root"/at_limit.$$.*; do
    [[ -d $g ]] || continue
    # Whatever is left in it goes back to the root before the group goes.
    while read -r p; do echo "$p" >"$cgroup_root/cgroup.procs" 2>/dev/null || true; done <"$g/cgroup.procs"
    rmdir "$g" 2>/dev/null || true
  done
}
trap cleanup_all EXIT

# A side is a cgroup (or a list of root pids whose descendants count too).
side_new() {  # NAME: prints the side's handle
  if [[ -n $cgroup_root ]]; then
    local g=$cgroup_root/at_limit.$$.$1
    mkdir -p "$g"
    echo "$g"
  else
    echo "$1"
  fi
}
declare -A side_roots=()
side_join() {  # SIDE PID: PID and what it forks from now on belong to SIDE
  if [[ -n $cgroup_root ]]; then echo "$2" >"$1/cgroup.procs"; else side_roots[$1]+=" $2"; fi
}
descendants() {  # PID...: the pids and every descendant
  local all=" $* " frontier="$*" next p
  while [[ -n $frontier ]]; do
    next=
    for p in $(awk -v want=" $frontier " '{ sub(/.*\) /, ""); split($0, f, " "); if (index(want, " " f[2] " ")) print FILENAME }' \
      /proc/[0-9]*/stat 2>/dev/null | cut -d/ -f3); do
      [[ $all == *" $p "* ]] || { all+="$p "; next+=" $p"; }
    done
    frontier=$next
  done
  echo "$all"
}
side_ns() {  # SIDE: CPU nanoseconds so far
  if [[ $cgroup_kind == v2 && -n $cgroup_root ]]; then
    awk '/^usage_usec/ { printf "%.0f", $2 * 1000 }' "$1/cpu.stat"
  elif [[ -n $cgroup_root ]]; then
    cat "$1/cpuacct.usage"
  else
    local p total=0 run
    for p in $(descendants ${side_roots[$1]}); do
      for t in /proc/"$p"/task/*/schedstat; do
        read -r run _ <"$t" 2>/dev/null && total=$((total + run))
      done
    done
    echo "$total"
  fi
}
cgroup_kind=${cgroup_kind:-none}
# With /proc a process that ended inside the window takes its CPU with it: the sides here keep
# every process for the whole window.

# ---- the pinned CPUs and the load ----
cpu_times() {  # CPU: idle and total jiffies
  awk -v c="cpu$1" '$1 == c { t = 0; for (i = 2; i <= NF; ++i) t += $i; print $5 + $6, t }' /proc/stat
}
idle_share() {  # BEFORE AFTER (each "idle total")
  awk -v b="$1" -v a="$2" 'BEGIN { split(b, x, " "); split(a, y, " "); d = y[2] - x[2]; printf "%.0f", (d > 0 ? 100 * (y[1] - x[1]) / d : 0) }'
}
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
percent() { awk -v ns="$1" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * ns / (s * 1e9) }'; }
summary() {  # VALUES...: "MED (MIN-MAX)"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}

# Whether something listens on loopback TCP PORT (without connecting: the minimal sender counts
# its connections).
wait_listening() {  # PORT
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 300); do
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
wait_for() {  # FILE TEXT [TENTHS_OF_A_SECOND, default 150]
  for _ in $(seq $((${3:-150} * 2))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}
# N readers of PORT that take everything (not on either side).
readers=()
start_readers() {  # PORT N
  local i
  for ((i = 0; i < $2; ++i)); do
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"$1"' && exec cat <&3 >/dev/null' &
    readers+=("$!")
    pids+=("$!")
  done
}
# SIGTERM: a process started in the background by a script ignores SIGINT (the service and
# mic_client end on either).
stop() {  # PID...
  local p
  for p; do kill -TERM "$p" 2>/dev/null || true; done
  for p; do wait "$p" 2>/dev/null || true; done
  if [[ -n $cgroup_root ]]; then rmdir "$cgroup_root"/at_limit.$$.*."$rep" 2>/dev/null || true; fi
}
side_pids() {  # SIDE: every process of it now
  if [[ -n $cgroup_root ]]; then cat "$1/cgroup.procs"; else descendants ${side_roots[$1]}; fi
}
pin_side() {  # SIDE CPU: every thread of every process of SIDE onto CPU
  local p
  for p in $(side_pids "$1"); do taskset -a -p -c "$2" "$p" >/dev/null 2>&1 || true; done
}
# The steady window, measured on both sides: sets ns_first ns_second and the run's conditions.
# The window is cut into AT_LIMIT_SWAPS parts, the sides' CPUs swapped between them, so that each
# side spends as long on either CPU: what one CPU costs more than the other (its place on the host,
# what else the host runs there) weighs on both sides alike.
measure_window() {  # SIDE_FIRST SIDE_SECOND CPU_FIRST CPU_SECOND
  local a0 b0 f0 s0 a1 b1 part
  local first_on=$3 second_on=$4
  a0=$(cpu_times "$cpu_a") b0=$(cpu_times "$cpu_b")
  f0=$(side_ns "$1") s0=$(side_ns "$2")
  for ((part = 0; part < swaps; ++part)); do
    if ((part > 0)); then
      read -r first_on second_on <<<"$second_on $first_on"
      pin_side "$1" "$first_on"
      pin_side "$2" "$second_on"
    fi
    sleep "$(awk -v s="$seconds" -v n="$swaps" 'BEGIN { printf "%.3f", s / n }')"
  done
  ns_first=$(($(side_ns "$1") - f0)) ns_second=$(($(side_ns "$2") - s0))
  a1=$(cpu_times "$cpu_a") b1=$(cpu_times "$cpu_b")
  conditions="load $(load_average), idle cpu$cpu_a $(idle_share "$a0" "$a1") %, cpu$cpu_b $(idle_share "$b0" "$b1") %"
}

# ---- the loop against the minimal sender ----
loop_run() {  # N REPETITION: sets loop_ratio
  local n=$1 rep=$2 mine=$cpu_a theirs=$cpu_b
  ((rep % 2)) && mine=$cpu_b theirs=$cpu_a
  local dir=$work/loop$n.$rep
  mkdir -p "$dir/service" "$dir/minimal"
  local s_side m_side
  s_side=$(side_new "service$n.$rep") m_side=$(side_new "minimal$n.$rep")
  (cd "$dir/service" && exec taskset -c "$mine" "$service" >service.log 2>service.err) &
  local svc=$!
  pids+=("$svc")
  side_join "$s_side" "$svc"
  wait_for "$dir/service/service.log" '^cccccccccc'
  (cd "$dir/minimal" && exec taskset -c "$theirs" "$sender" 30001 "$n" 2>sender.err) &
  local snd=$!
  pids+=("$snd")
  side_join "$m_side" "$snd"
  wait_listening 30001
  readers=()
  start_readers 30000 "$n"
  start_readers 30001 "$n"
  # Past the forks and the device's opens: the steady state.
  wait_for "$dir/service/service.log" "register client task in fifo $((n - 1)) table"
  sleep 2
  measure_window "$s_side" "$m_side" "$mine" "$theirs"
  loop_ratio=$(ratio "$ns_first" "$ns_second")
  local copy_s copy_m
  copy_s=$(stat -c %s "$dir/service/test.pcm" 2>/dev/null || echo 0)
  copy_m=$(stat -c %s "$dir/minimal/test.pcm" 2>/dev/null || echo 0)
  echo "loop $n client(s), repetition $rep: service from cpu$mine $(percent "$ns_first") %, minimal sender from cpu$theirs $(percent "$ns_second") % of a core, ratio $loop_ratio; copies $copy_s and $copy_m bytes; $conditions"
  stop "$svc" "$snd" "${readers[@]}"
  rm -rf "$dir"
}

# ---- the panel listening against --wav ----
panel_run() {  # REPETITION: sets panel_ratio
  local rep=$1 mine=$cpu_a theirs=$cpu_b
  ((rep % 2)) && mine=$cpu_b theirs=$cpu_a
  local dir=$work/panel.$rep
  mkdir -p "$dir/takes"
  local w_side v_side
  w_side=$(side_new "web.$rep") v_side=$(side_new "wav.$rep")
  (cd "$dir" && exec "$service" >service.log 2>service.err) &
  local svc=$!
  pids+=("$svc")
  wait_for "$dir/service.log" '^cccccccccc'
  (cd "$dir" && exec taskset -c "$mine" "$client" --web 127.0.0.1:8124 --web-dir takes 2>panel.err) &
  local web=$!
  pids+=("$web")
  side_join "$w_side" "$web"
  (cd "$dir" && exec taskset -c "$theirs" "$client" --wav terminal.wav 2>terminal.err) &
  local wav=$!
  pids+=("$wav")
  side_join "$v_side" "$wav"
  wait_for "$dir/panel.err" 'connected to'
  # The page opens the address that the panel printed: it carries the panel's token.
  local url
  url=$(grep -o -m1 'http://127\.0\.0\.1:8124/?token=[0-9a-f]*' "$dir/panel.err")
  node "$repo/bench/web_panel_page.mjs" --listen "$url" $((seconds + 10)) >"$dir/page.out" 2>"$dir/page.err" &
  local page=$!
  pids+=("$page")
  # A browser starting on a busy machine: up to a minute until it plays.
  wait_for "$dir/page.out" '^listening' 600 || { cat "$dir/page.err" >&2; return 1; }
  sleep 2
  measure_window "$w_side" "$v_side" "$mine" "$theirs"
  panel_ratio=$(ratio "$ns_first" "$ns_second")
  echo "panel, repetition $rep: --web listening from cpu$mine $(percent "$ns_first") %, --wav from cpu$theirs $(percent "$ns_second") % of a core, ratio $panel_ratio; $conditions"
  stop "$page" "$web" "$wav" "$svc"
  rm -rf "$dir"
}

echo "at the limit: $repetitions repetitions of $seconds s, cpu$cpu_a and cpu$cpu_b swapped every repetition and $((swaps - 1)) times within it; CPU from $cpu_source; $(nproc) CPUs"
ten=() one=() panel=()
for ((rep = 1; rep <= repetitions; ++rep)); do
  if runs loop10; then
    loop_run 10 "$rep"
    ten+=("$loop_ratio")
  fi
  if runs loop1; then
    loop_run 1 "$rep"
    one+=("$loop_ratio")
  fi
  if runs panel; then
    panel_run "$rep"
    panel+=("$panel_ratio")
  fi
done
part_summary() {  # LABEL VALUES...: "LABEL MED (MIN-MAX)", or "LABEL not run"
  local label=$1
  shift
  if (($# > 0)); then echo "$label $(summary "$@")"; else echo "$label not run"; fi
}
echo "ratios loop/minimal, 10 clients: ${ten[*]}"
echo "ratios loop/minimal, 1 client: ${one[*]}"
echo "ratios panel listening/--wav: ${panel[*]}"
echo "targets: loop medians at most 1.05 (10 clients) and 1.10 (1 client); panel median at most 1.3"
echo "at-the-limit: $(part_summary "loop/minimal 10 clients" "${ten[@]}"), $(part_summary "1 client" "${one[@]}"); $(part_summary "panel listening/--wav" "${panel[@]}")"
