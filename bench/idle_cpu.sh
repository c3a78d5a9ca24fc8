#!/usr/bin/env bash
# Idle cost of the service: starts it in a private network namespace and a temporary working
# directory, lets it idle, and prints the CPU it used as a percentage of one core.
# Usage: bench/idle_cpu.sh [BUILD_DIR] [SECONDS]   (as root, for the namespace)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
seconds=${2:-10}
binary=$build/app_task_mic_dev
[ -x "$binary" ] || { echo "build the service first: scripts/build.sh $build" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
unshare -n sh -c 'ip link set lo up && exec "$0"' "$binary" >service.log 2>&1 &
pid=$!
# Wait for the listener's set-up line, so start-up work is not counted.
for _ in $(seq 100); do grep -q cccccccccc service.log 2>/dev/null && break; sleep 0.05; done

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
end=$(date +%s.%N)
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" \
  'BEGIN { cpu = t / hz; wall = e - s; printf "idle service: %.3f CPU seconds in %.1f s = %.3f %% of one core\n", cpu, wall, 100 * cpu / wall }'
