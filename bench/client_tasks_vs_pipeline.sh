#!/usr/bin/env bash
# The service's client tasks beside a minimal sender and the standard-tools pipeline, on the same
# simulated array, for SECONDS (default 20) each:
#   - the idle service;
#   - the service with 1 and with 10 streaming clients that send nothing: CPU of the service
#     and of every client task (and of its intake thread alone), private memory of each client
#     task, bytes, lost and misaligned frames per client, and how long SIGINT takes to end the
#     service while they stream;
#   - the minimal sender (bench/minimal_sender.c: reads the device once per period, sends each
#     period to every connection, non-blocking, TCP_NODELAY) with 1 and 10 clients;
#   - 1 and 10 copies of
#       arecord -D plughw:2,0 -c 12 -r 16000 -f S16_LE -t raw --period-size=64 | socat -u - TCP:...,nodelay
#     each streaming to one client of the same kind (without nodelay Nagle's algorithm holds some
#     periods back for 40 ms and the latency compares nothing);
#   - the service with 10 clients twice more, without CAP_SYS_NICE: with RLIMIT_RTPRIO 0 (real-time
#     scheduling refused) and with RLIMIT_RTPRIO 10 (allowed up to priority 10, as the unit's
#     LimitRTPRIO=10 allows it), to compare the latency with and without real-time priority;
#   - the latency from the moment a period became ready on the device (the simulated array stamps
#     the start of each run) to the arrival of its last byte at the client, p50 and p99;
#   - the ratios of the service's side to the minimal sender's and to the pipelines' side, and the
#     three sides in one table.
# Both sides run on the "stamped" array, which admits many opens (ten arecords at once).
# Runs in a private network namespace of its own, so port 30000 is free and only loopback
# carries the streams. Prints a table.
#
# The paired, pinned CPU ratios of the service against the minimal sender are
# bench/at_the_limit.sh's; this one is for the latency, the memory and the pipelines.
#
# Usage: bench/client_tasks_vs_pipeline.sh [BUILD_DIR] [SECONDS]   (as root, for the namespace)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
if [[ ${MIC_BENCH_PRIVATE_NETWORK:-} != 1 ]]; then
  exec env MIC_BENCH_PRIVATE_NETWORK=1 unshare -n "$0" "$build" "$seconds"
fi
ip link set lo up

binary=$build/app_task_mic_dev
driver=$build/bench/live_stream_driver
sender=$build/bench/minimal_sender
conf=$build/simarray/conf/stamped.conf
source "$(dirname "$0")/bench_common.sh"
bench_require_built "$binary" "$driver" "$sender" "$conf"
bench_require_tools arecord socat setpriv prlimit chrt
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf

bench_enter_work_dir

hz=$(getconf CLK_TCK)
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# CPU time in nanoseconds (the scheduler's run time, finer than the clock ticks of
# /proc/PID/stat): of one thread (PID/task/TID), or of a process as the sum of its threads.
thread_ns() { read -r run _ <"/proc/$1/schedstat"; echo "$run"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
now_ns() { awk '{ printf "%.0f", $1 * 1e9 }' /proc/uptime; }
# Start of a process in nanoseconds since boot (field 22 of /proc/PID/stat, in clock ticks).
start_ns() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # the command name may hold spaces
  read -r -a f <<<"$stat"
  awk -v t="${f[19]}" -v hz="$hz" 'BEGIN { printf "%.0f", t * 1e9 / hz }'
}
# CPU of a process over its whole life, in % of one core.
life_cpu_percent() { calc "100 * $(cpu_ns "$1") / ($(now_ns) - $(start_ns "$1"))"; }
seconds_of_ns() { calc "$1 / 1e9"; }
private_kib() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
field() { awk -v name="$2" '{ for (i = 1; i < NF; ++i) if ($i == name) { print $(i + 1); exit } }' <<<"$1"; }
children_of() { awk -v p="$1" '{ sub(/.*\) /, ""); split($0, f, " "); if (f[2] == p) print FILENAME }' \
  /proc/[0-9]*/stat 2>/dev/null | cut -d/ -f3; }
wait_for_line() {  # FILE TEXT: the service writes its log there
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}
wait_gone() { for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done; }

# The service's start under each real-time mode: as this script runs (root: may use SCHED_FIFO);
# refused: without CAP_SYS_NICE and with RLIMIT_RTPRIO 0; allowed: without CAP_SYS_NICE and with
# RLIMIT_RTPRIO 10 as the unit's LimitRTPRIO=10 gives it, or, where this script may not raise
# that limit (no CAP_SYS_RESOURCE, as in some containers), as root with CAP_SYS_NICE.
without_nice=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice)
realtime_wrapper() {  # MODE
  case $1 in
    default) ;;
    rt_refused) echo prlimit --rtprio=0:0 "${without_nice[@]}" ;;
    rt_allowed) if prlimit --rtprio=10:10 true 2>/dev/null; then echo prlimit --rtprio=10:10 "${without_nice[@]}"; fi ;;
  esac
}
# Whether the wrapper of MODE lets a process take SCHED_FIFO 10 (chrt tries it).
realtime_check() {  # MODE
  # shellcheck disable=SC2046
  local how
  how=$(realtime_wrapper "$1")
  how=${how:-"as root, CAP_SYS_NICE"}
  how=${how//--inh-caps=-sys_nice --bounding-set=-sys_nice/without CAP_SYS_NICE}
  if $(realtime_wrapper "$1") chrt -f 10 true 2>/dev/null; then echo "$how: SCHED_FIFO 10 possible"; else echo "$how: SCHED_FIFO 10 refused"; fi
}
# Threads of a process by scheduling policy (field 41 of /proc/PID/task/TID/stat; 1 is SCHED_FIFO).
thread_policies() {  # PID
  local t stat fifo=0 other=0
  for t in /proc/"$1"/task/*; do
    stat=$(<"$t/stat") || continue
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    if [[ ${f[38]} == 1 ]]; then fifo=$((fifo + 1)); else other=$((other + 1)); fi
  done
  echo "$fifo thread(s) at SCHED_FIFO, $other at other policies"
}

rows=()
row() { rows+=("$(printf '%-24s %-13s %8s %8s %11s %10s %6s %6s %6s' "$@")"); }
summary=()

# Starts N counting clients; each prints one line SECONDS after its first byte and then holds
# its connection, so the senders are measured while they still stream.
# count: connect to PORT; accept: listen on PORT+i for a sender that connects.
# STAMPS: the array's stamp file each client reads (accept mode: STAMPS.i, one per pipeline).
start_clients() {  # PREFIX MODE PORT N STAMPS
  local prefix=$1 mode=$2 port=$3 n=$4 stamps=$5 i
  for ((i = 0; i < n; ++i)); do
    mkfifo "$prefix.$i.fifo"
    local p=$port s=$stamps
    [[ $mode == accept ]] && p=$((port + i)) s=$stamps.$i
    SIMARRAY_STAMP=$s "$driver" "$mode" "$p" "$seconds" >"$prefix.$i.fifo" 2>"$prefix.$i.err" &
    pids+=("$!")
    client_pids[i]=$!
    exec {fd}<"$prefix.$i.fifo"
    client_fds[i]=$fd
  done
}
read_results() {  # N
  local i line
  for ((i = 0; i < $1; ++i)); do
    read -r line <&"${client_fds[i]}" || line="no result"
    results[i]=$line
  done
}
stop_clients() {  # N
  local i
  for ((i = 0; i < $1; ++i)); do
    kill "${client_pids[i]}" 2>/dev/null || true
    wait "${client_pids[i]}" 2>/dev/null || true
    local fd=${client_fds[i]}
    exec {fd}<&-
  done
}
# One row per client from its result line; sets clients_lost (lost + misaligned frames, a
# missing result counting as a loss) and clients_summary.
client_rows() {  # N
  local i bytes lost bad first min_bytes= lost_total=0 bad_total=0 p50s=() p99_max=0
  for ((i = 0; i < $1; ++i)); do
    bytes=$(field "${results[i]}" bytes)
    lost=$(field "${results[i]}" lost)
    bad=$(field "${results[i]}" misaligned)
    first=$(field "${results[i]}" first)
    local p50 p99
    p50=$(field "${results[i]}" p50_us)
    p99=$(field "${results[i]}" p99_us)
    p50s+=("${p50:-0}")
    if ((${p99:-0} > p99_max)); then p99_max=${p99:-0}; fi
    row "" "client $((i + 1))" "-" "-" "-" "${bytes:-none}" "${lost:-?}" "${bad:-?}" "${first:-?} ${p50:-?}/${p99:-?} us"
    lost_total=$((lost_total + ${lost:-1}))
    bad_total=$((bad_total + ${bad:-1}))
    if [[ -z $min_bytes ]] || ((${bytes:-0} < min_bytes)); then min_bytes=${bytes:-0}; fi
  done
  clients_lost=$((lost_total + bad_total))
  # The median of the clients' p50 and the largest of their p99.
  clients_p50=$(printf '%s\n' "${p50s[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  clients_p99=$p99_max
  clients_summary="lost $lost_total, misaligned $bad_total, fewest bytes per client $min_bytes, latency p50 $clients_p50 us p99 $clients_p99 us"
}

# ---- the service: idle, then N silent streaming clients, then SIGINT ----
service_run() {  # N [MODE]
  local n=$1 mode=${2:-default} i
  local dir=$work/service$n$([[ $mode == default ]] || echo "_$mode") key=$n$([[ $mode == default ]] || echo "_$mode")
  local label="service, $n streaming$([[ $mode == default ]] || echo ", $mode")"
  mkdir -p "$dir"
  local wrapper
  wrapper=$(realtime_wrapper "$mode")
  # shellcheck disable=SC2086
  (cd "$dir" && SIMARRAY_STAMP=$dir/stamps exec $wrapper "$binary" >service.log 2>service.err) &
  local svc=$!
  pids+=("$svc")
  wait_for_line "$dir/service.log" cccccccccc

  if ((n == 1)) && [[ $mode == default ]]; then
    local idle_before idle_start
    idle_before=$(cpu_ns "$svc")
    idle_start=$(now_ns)
    sleep "$seconds"
    local idle_used=$(($(cpu_ns "$svc") - idle_before)) idle_wall=$(($(now_ns) - idle_start))
    row "service idle" "service" "$(seconds_of_ns "$idle_used")" "$(calc "100 * $idle_used / $idle_wall")" "-" "-" "-" "-" "-"
    summary+=("idle service: $(calc "$idle_used / 1e6") ms of CPU in $(seconds_of_ns "$idle_wall") s = $(calc "100 * $idle_used / $idle_wall") % of a core")
  fi

  local before start
  before=$(cpu_ns "$svc")
  start=$(now_ns)
  start_clients "$dir/client" count 30000 "$n" "$dir/stamps"
  # The intake thread's CPU while the stream runs, from a second after the connections on:
  # what a silent client costs beyond the stream.
  sleep 1
  local tasks task
  for _ in $(seq 100); do
    mapfile -t tasks < <(children_of "$svc")
    ((${#tasks[@]} >= n)) && break
    sleep 0.1
  done
  declare -A intake_at_start=()
  for task in "${tasks[@]}"; do intake_at_start[$task]=$(thread_ns "$task/task/$task"); done
  local intake_window_start
  intake_window_start=$(now_ns)
  local policies
  policies=$(thread_policies "$svc")
  read_results "$n"
  local parent_used=$(($(cpu_ns "$svc") - before)) wall=$(($(now_ns) - start))
  row "$label" "service" "$(seconds_of_ns "$parent_used")" "$(calc "100 * $parent_used / $wall")" \
    "$(private_kib "$svc")" "-" "-" "-" "-"

  local total_cpu=0 total_kib=0 intake_max=0 intake_window_max=0
  local intake_window=$(($(now_ns) - intake_window_start))
  for ((i = 0; i < ${#tasks[@]}; ++i)); do
    local cpu kib intake
    task=${tasks[i]}
    cpu=$(life_cpu_percent "$task")
    kib=$(private_kib "$task")
    intake=$(thread_ns "$task/task/$task")  # the intake runs on the task's main thread
    total_cpu=$(calc "$total_cpu + $cpu")
    total_kib=$((total_kib + kib))
    if ((intake > intake_max)); then intake_max=$intake; fi
    local in_window=$((intake - ${intake_at_start[$task]:-0}))
    if ((in_window > intake_window_max)); then intake_window_max=$in_window; fi
    row "" "task $((i + 1))" "$(seconds_of_ns "$(cpu_ns "$task")")" "$cpu" "$kib" "-" "-" "-" "-"
  done
  local counted=${#tasks[@]}
  client_rows "$n"
  local per_cpu per_kib
  per_cpu=$(calc "($total_cpu + 100 * $parent_used / $wall) / ($counted > 0 ? $counted : 1)")
  per_kib=$((counted > 0 ? total_kib / counted : 0))
  summary+=("$label: $counted client tasks; service threads: $policies; per client $per_cpu % of a core (service share included), $per_kib KiB private; $clients_summary; intake thread at most $(calc "$intake_max / 1e3") us of CPU in all (start-up included), $(calc "$intake_window_max / 1e3") us in the last $(seconds_of_ns "$intake_window") s of the stream")
  eval "service_cpu_$key=$per_cpu service_kib_$key=$per_kib service_lost_$key=$clients_lost service_p50_$key=$clients_p50 service_p99_$key=$clients_p99"
  eval "service_policies_$key='$policies'"

  # SIGINT while every client still streams.
  local sent ended status=0
  sent=$(date +%s.%N)
  kill -INT "$svc"
  wait "$svc" || status=$?
  ended=$(date +%s.%N)
  summary+=("$label: SIGINT to exit $(calc "($ended - $sent) * 1000") ms, status $status, '$(grep -c 'Catch a exit signal' "$dir/service.log")' exit line(s)")
  stop_clients "$n"
  for task in "${tasks[@]}"; do wait_gone "$task"; done
}

# ---- the minimal sender with N clients ----
minimal_run() {  # N
  local n=$1 dir=$work/minimal$1
  mkdir -p "$dir"
  SIMARRAY_STAMP=$dir/stamps "$sender" 30000 "$n" 2>"$dir/sender.err" &
  local snd=$!
  pids+=("$snd")
  local before start
  before=$(cpu_ns "$snd")
  start=$(now_ns)
  start_clients "$dir/client" count 30000 "$n" "$dir/stamps"
  read_results "$n"
  local used=$(($(cpu_ns "$snd") - before)) wall=$(($(now_ns) - start))
  row "minimal sender x$n" "sender" "$(seconds_of_ns "$used")" "$(calc "100 * $used / $wall")" "$(private_kib "$snd")" "-" "-" "-" "-"
  client_rows "$n"
  local per_cpu
  per_cpu=$(calc "100 * $used / $wall / $n")
  summary+=("minimal sender x$n: per client $per_cpu % of a core; $clients_summary")
  eval "minimal_cpu_$n=$per_cpu minimal_lost_$n=$clients_lost minimal_p50_$n=$clients_p50 minimal_p99_$n=$clients_p99"
  kill "$snd" 2>/dev/null || true
  wait "$snd" 2>/dev/null || true
  stop_clients "$n"
}

# ---- N copies of arecord | socat, each to a client of its own ----
pipeline_run() {  # N
  local n=$1 dir=$work/pipeline$1 i port=31000
  mkdir -p "$dir"
  start_clients "$dir/client" accept "$port" "$n" "$dir/stamp"
  local arecords=() socats=()
  for ((i = 0; i < n; ++i)); do
    local line
    read -r line <&"${client_fds[i]}"  # "listening"
    mkfifo "$dir/pipe.$i"
    socat -u - "TCP:127.0.0.1:$((port + i)),nodelay" <"$dir/pipe.$i" 2>"$dir/socat.$i.err" &
    socats[i]=$!
    pids+=("$!")
    SIMARRAY_STAMP=$dir/stamp.$i arecord -q -D plughw:2,0 -c 12 -r 16000 -f S16_LE -t raw --period-size=64 \
      >"$dir/pipe.$i" 2>"$dir/arecord.$i.err" &
    arecords[i]=$!
    pids+=("$!")
  done
  read_results "$n"
  local total_cpu=0 total_kib=0
  for ((i = 0; i < n; ++i)); do
    local a=${arecords[i]} s=${socats[i]} cpu kib
    cpu=$(calc "$(life_cpu_percent "$a") + $(life_cpu_percent "$s")")
    kib=$(($(private_kib "$a") + $(private_kib "$s")))
    total_cpu=$(calc "$total_cpu + $cpu")
    total_kib=$((total_kib + kib))
    row "$([[ $i == 0 ]] && echo "arecord|socat x$n")" "pipeline $((i + 1))" \
      "$(seconds_of_ns $(($(cpu_ns "$a") + $(cpu_ns "$s"))))" "$cpu" "$kib" "-" "-" "-" "-"
  done
  client_rows "$n"
  local per_cpu per_kib
  per_cpu=$(calc "$total_cpu / $n")
  per_kib=$((total_kib / n))
  summary+=("arecord|socat x$n: per client $per_cpu % of a core, $per_kib KiB private (arecord + socat); $clients_summary")
  eval "pipeline_cpu_$n=$per_cpu pipeline_kib_$n=$per_kib pipeline_p50_$n=$clients_p50 pipeline_p99_$n=$clients_p99"
  for ((i = 0; i < n; ++i)); do kill "${arecords[i]}" "${socats[i]}" 2>/dev/null || true; done
  stop_clients "$n"
  for ((i = 0; i < n; ++i)); do wait "${arecords[i]}" "${socats[i]}" 2>/dev/null || true; done
}

declare -a client_pids client_fds results
service_run 1
service_run 10
minimal_run 1
minimal_run 10
pipeline_run 1
pipeline_run 10
service_run 10 rt_refused
service_run 10 rt_allowed

printf '%s s per run; CPU %% of one core over each process'"'"'s life (the service: over the streaming)\n' "$seconds"
echo "private KiB: Private_Clean + Private_Dirty of smaps_rollup; pages of a shared library that only one"
echo "process touched count as its private, so one task or pipeline alone shows more than each of ten."
printf '%-24s %-13s %8s %8s %11s %10s %6s %6s %6s\n' "setup" "process" "CPU s" "% core" "private KiB" "bytes" "lost" "misal." "first"
printf '%s\n' "${rows[@]}"
echo
printf '%s\n' "${summary[@]}"
for n in 1 10; do
  eval "sc=\$service_cpu_$n sk=\$service_kib_$n sl=\$service_lost_$n pc=\$pipeline_cpu_$n pk=\$pipeline_kib_$n"
  verdict=$(awk -v sc="$sc" -v pc="$pc" -v sk="$sk" -v pk="$pk" -v sl="$sl" 'BEGIN {
    print ((sc < pc) ? "less CPU" : "MORE CPU") ", " ((sk < pk) ? "less memory" : "MORE MEMORY") ", " ((sl == 0) ? "every period delivered" : "PERIODS LOST") }')
  echo "$n client(s): client task $sc % / $sk KiB against pipeline $pc % / $pk KiB per client: $verdict"
done
echo
echo "ratios, service side / pipelines (CPU of the service and all its client tasks against all pipelines):"
for n in 1 10; do
  eval "sc=\$service_cpu_$n pc=\$pipeline_cpu_$n s50=\$service_p50_$n s99=\$service_p99_$n p50=\$pipeline_p50_$n p99=\$pipeline_p99_$n"
  awk -v n="$n" -v sc="$sc" -v pc="$pc" -v s50="$s50" -v s99="$s99" -v p50="$p50" -v p99="$p99" 'BEGIN {
    printf "%2d client(s): CPU %.2f (target %s); latency p50 %d us against %d us (%.2f), p99 %d us against %d us (%.2f)\n",
      n, (pc > 0 ? sc / pc : 0), (n == 1 ? "<= 0.85" : "<= 0.4"), s50, p50, (p50 > 0 ? s50 / p50 : 0), s99, p99, (p99 > 0 ? s99 / p99 : 0) }'
done
echo
echo "the three sides (CPU: % of one core for the whole side: the service with its client tasks,"
echo "the sender, all pipelines; latency: period ready on the device to its last byte at the client,"
echo "median of the clients' p50 and the largest p99):"
printf '%-22s %10s %10s %10s %16s %18s\n' "" "service" "minimal" "pipelines" "service/minimal" "service/pipelines"
for n in 1 10; do
  eval "sc=\$service_cpu_$n mc=\$minimal_cpu_$n pc=\$pipeline_cpu_$n"
  awk -v n="$n" -v sc="$sc" -v mc="$mc" -v pc="$pc" 'BEGIN {
    printf "%-22s %10.2f %10.2f %10.2f %16.2f %18.2f\n", sprintf("CPU %%, %d client(s)", n), n * sc, n * mc, n * pc,
      (mc > 0 ? sc / mc : 0), (pc > 0 ? sc / pc : 0) }'
done
for q in p50 p99; do
  eval "s=\$service_${q}_10 m=\$minimal_${q}_10 p=\$pipeline_${q}_10"
  awk -v q="$q" -v s="$s" -v m="$m" -v p="$p" 'BEGIN {
    printf "%-22s %10d %10d %10d %16.2f %18.2f\n", "latency " q " us, 10", s, m, p, (m > 0 ? s / m : 0), (p > 0 ? s / p : 0) }'
done
echo "lost or misaligned frames: service $service_lost_10 (10 clients), $service_lost_1 (1); minimal sender $minimal_lost_10, $minimal_lost_1"
echo
echo "ten clients with and without real-time priority (how each mode starts the service, and what chrt may do so):"
for mode in rt_refused rt_allowed; do
  eval "s50=\$service_p50_10_$mode s99=\$service_p99_10_$mode pol=\$service_policies_10_$mode sc=\$service_cpu_10_$mode"
  printf '  %-11s (%s; service: %s): latency p50 %s us, p99 %s us; CPU %s %% of a core\n' "$mode" \
    "$(realtime_check "$mode")" "$pol" "$s50" "$s99" "$(calc "10 * $sc")"
done
awk -v a="$service_p99_10_rt_allowed" -v r="$service_p99_10_rt_refused" 'BEGIN {
  if (r > 0) printf "  p99 allowed / refused: %.2f\n", a / r }'
# Standard error of every side, each distinct line once with its count; arecord's read
# interrupted by the final kill is left out.
for f in "$work"/service*/service.err "$work"/minimal*/sender.err "$work"/pipeline*/*.err; do
  grep -v 'read error: Interrupted system call' "$f" | sort | uniq -c | sed "s|^|${f#"$work"/}: |"
done
exit 0
