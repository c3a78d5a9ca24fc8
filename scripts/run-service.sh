#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the current directory (where it
# keeps its control FIFO and audio files). Stop it with Ctrl-C.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh"
"$repo/scripts/build.sh" "$repo/build"
exec "$repo/build/app_task_mic_dev"
