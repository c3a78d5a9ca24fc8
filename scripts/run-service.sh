#!/usr/bin/env bash
# Installs what the service needs, builds the service, mic_client and the simulated array (only
# those), and runs the service in run/ of the checkout, its working directory (where it keeps its
# control FIFO and audio files). Ctrl-C, SIGTERM or SIGHUP (the terminal closed) stops it.
# One line per step; the output of apt and of the compiler goes to build/run-service.log and is
# shown only when a step fails. On a machine without capture card 2, libasound is pointed at
# the simulated array instead: its normal variant, or with --tones the tones variant (a tone
# per channel and a chirp that crosses the array, as in the panel's picture in the README).
# MIC_BUILD_JOBS sets the compiler's jobs (default: every core). The manual pages:
# man -l docs/man/app_task_mic_dev.8 and man -l docs/man/mic_client.1 in the checkout.
set -euo pipefail
variant=normal
case "${1:-}" in
  --tones) variant=tones ;;
  "") ;;
  *) echo "usage: scripts/run-service.sh [--tones]" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
mkdir -p "$build"
log=$build/run-service.log
: >"$log"
started=$SECONDS

# shellcheck source=scripts/step.sh
source "$repo/scripts/step.sh"

step "packages for the service (build tools, libasound, libcjson, libmicrohttpd)" \
  "$repo/scripts/install-deps.sh" --service
# A new build tree is configured without the tests, whose packages scripts/test.sh installs; a
# tree that is there already keeps its settings.
if [ ! -f "$build/CMakeCache.txt" ]; then
  step "configuring $build" cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
step "building app_task_mic_dev, mic_client and the simulated array" \
  cmake --build "$build" -j "${MIC_BUILD_JOBS:-$(nproc)}" --target app_task_mic_dev mic_client simarray_plugin

if [ ! -e /proc/asound/card2 ] && [ -z "${ALSA_CONFIG_PATH:-}" ]; then
  echo "no capture card 2 here: using the simulated microphone array ($variant variant)" >&2
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$build/simarray/conf/$variant.conf
fi
client=$build/tools/mic_client
[ "$PWD" != "$repo" ] || client=build/tools/mic_client
mkdir -p "$repo/run"
cd "$repo/run"
echo "running in $repo/run ($((SECONDS - started)) s to here); Ctrl-C stops the service" >&2
# The service's log as it comes, and one line once it listens (its last start-up line).
show_log() {
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [ "${line%$'\r'}" = cccccccccc ]; then
      echo "listening on port 30000; record with: $client --seconds 5 --wav out.wav" \
        "(from a PC: mic_client THIS_HOST --wav out.wav; mic_client --help lists the options," \
        "man -l $repo/docs/man/mic_client.1 tells the rest)" >&2
    fi
  done
}
# The service runs beside the script, so that a SIGTERM or SIGHUP to the script (a supervisor,
# a closed terminal) reaches it as the SIGINT that ends it, as Ctrl-C does.
"$build/app_task_mic_dev" > >(show_log) 2>&1 &
service=$!
trap 'kill -INT "$service" 2>/dev/null || true' INT TERM HUP
status=0
while kill -0 "$service" 2>/dev/null; do
  wait "$service" && status=0 || status=$?
done
exit "$status"
