#!/usr/bin/env bash
# The browser panel against the terminal client on the same stream: one service on the simulated
# array, `mic_client --wav FILE` and `mic_client --web` side by side (each its own connection and
# client task), one page of the panel open in headless chromium. Prints the CPU of each client
# (the browser's excluded) over SECONDS (default 20), once with a take running on the panel,
# once without, and once with the page listening to one channel, and the feed's delay from a period's arrival at the client to its meter update
# in the page, p50 and p99, as the page measured it.
#
# Usage: bench/web_panel_vs_wav.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR default: build)
# As root it runs in a network namespace of its own; otherwise ports 30000 and 8124 must be free.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
. "$repo/bench/bench_common.sh"
bench_own_network_namespace "$build" "$seconds"
bench_require_built "$build/app_task_mic_dev" "$build/tools/mic_client" "$build/simarray/conf/normal.conf" \
  "$repo/tests/web/node_modules/playwright-core"
bench_require_tools node chromium

bench_enter_work_dir
mkdir takes
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/normal.conf "$build/app_task_mic_dev" \
  >service.log 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^cccccccccc' service.log && break; sleep 0.1; done

"$build/tools/mic_client" --wav terminal.wav 2>terminal.err &
wav_pid=$!
pids+=($wav_pid)
"$build/tools/mic_client" --web 127.0.0.1:8124 --web-dir takes 2>panel.err &
web_pid=$!
pids+=($web_pid)
for _ in $(seq 50); do grep -q 'connected to' panel.err && break; sleep 0.1; done

echo "one service on the simulated array; mic_client --wav and mic_client --web at once, ${seconds} s a window"
# The page opens the address that the panel printed: it carries the panel's token.
url=$(grep -o -m1 'http://127\.0\.0\.1:8124/?token=[0-9a-f]*' panel.err)
node "$repo/bench/web_panel_page.mjs" "$url" "$seconds" "$web_pid" "$wav_pid"
kill -INT "$web_pid" "$wav_pid"
wait "$web_pid" "$wav_pid" || true
echo "--- the panel's takes"
grep 'take .* ended' panel.err || true
