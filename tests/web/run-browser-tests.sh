#!/usr/bin/env bash
# The browser panel's tests in Debian's chromium, headless, driven by playwright-core: the real
# service on the simulated array and mic_client --web, all in a network namespace of their own
# (unshare -n as root, a user namespace otherwise), each test in a fresh temporary directory.
#   tests/web/run-browser-tests.sh SERVICE_BINARY CLIENT_BINARY ALSA_CONFIG_PATH OUTPUT_DIR
# OUTPUT_DIR receives the screenshot panel.png (MIC_PANEL_SCREENSHOT=FILE copies it to FILE too).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${MIC_WEB_TEST_IN_NAMESPACE:-}" != 1 ]; then
  export MIC_WEB_TEST_IN_NAMESPACE=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n -- "$0" "$@"
  fi
  exec unshare -r -n -- "$0" "$@"
fi
ip link set lo up

[ -d "$here/node_modules/playwright-core" ] ||
  { echo "no playwright-core in $here/node_modules: scripts/install-deps.sh installs it (npm ci)"; exit 1; }
command -v chromium >/dev/null || { echo "no chromium on PATH: scripts/install-deps.sh installs it"; exit 1; }

export MIC_SERVICE_BINARY=$1 MIC_CLIENT_BINARY=$2 MIC_ALSA_CONFIG=$3 MIC_TEST_OUTPUT_DIR=$4
exec node --test "$here/panel.test.mjs"
