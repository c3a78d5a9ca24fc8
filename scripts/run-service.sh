#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in run/ of the checkout, its working
# directory (where it keeps its control FIFO and audio files). Stop it with Ctrl-C.
# On a machine without capture card 2, libasound is pointed at the simulated array instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh"
"$repo/scripts/build.sh" "$repo/build"
if [ ! -e /proc/asound/card2 ] && [ -z "${ALSA_CONFIG_PATH:-}" ]; then
  echo "no capture card 2 here: using the simulated microphone array" >&2
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$repo/build/simarray/conf/normal.conf
fi
mkdir -p "$repo/run"
cd "$repo/run"
echo "working directory: $repo/run" >&2
echo "connect from this machine: $repo/build/tools/mic_client --wav out.wav" \
  "(from a PC: mic_client THIS_HOST --wav out.wav; mic_client --help lists the options)" >&2
exec "$repo/build/app_task_mic_dev"
