#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#   scripts/install-deps.sh              everything: building, running, testing, benchmarking, and
#                                        the browser tests' node modules (npm ci from the committed
#                                        lock file; playwright-core drives the system's chromium
#                                        and downloads no browser)
#   scripts/install-deps.sh --service    only what the service, the simulated array and
#                                        mic_client need to build and run (scripts/run-service.sh)
#   scripts/install-deps.sh PACKAGE...   only the packages named (scripts/package.sh names its own)
# Asks apt and npm only when something is missing, so a prepared machine starts at once.
set -euo pipefail

service_packages=(
  build-essential cmake pkg-config      # the build
  libasound2-dev libcjson-dev           # what the service links
  libmicrohttpd-dev                     # mic_client's browser panel (--web): its HTTP server
  libsystemd-dev                        # the service's readiness (sd_notify)
)
test_packages=(
  strace                                # the service's calls against the unit's filter
  python3 python3-soundfile             # tests open the client's WAV with Python's wave and soundfile
  chromium                              # the panel's browser tests (headless)
  libgtest-dev libbenchmark-dev         # tests and benchmarks
  libcpp-httplib-dev                    # the panel's tests: an HTTP client of another hand
  clang libclang-rt-14-dev              # fuzz targets
  iproute2 util-linux                   # private network namespaces for the service tests
  alsa-utils socat sox                  # the standard-tools side of the stream benchmark
  ffmpeg                                # tests read the client's WAV from a pipe and the stream with it
  gstreamer1.0-tools gstreamer1.0-alsa gstreamer1.0-plugins-good  # the capture device "micarray" in alsasrc
  pulseaudio pulseaudio-utils           # the capture device "micarray" as a sound server's source
  lintian man-db                        # the packages' checks and the manual pages' rendering
  tmux                                  # the terminal meter, as a terminal shows it
)
mode=all
packages=("${service_packages[@]}" "${test_packages[@]}")
if [ "${1:-}" = --service ]; then
  mode=service
  packages=("${service_packages[@]}")
elif [ $# -ne 0 ]; then
  mode=named
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js may come from elsewhere than Debian; only a missing command is installed.
if [ $mode = all ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
[ $mode = all ] || exit 0

# The browser tests' node modules, exactly as locked.
web=$(cd "$(dirname "$0")/../tests/web" && pwd)
lock_version() { node -p "require('$web/package-lock.json').packages['node_modules/playwright-core'].version"; }
have_version() { node -p "require('$web/node_modules/playwright-core/package.json').version" 2>/dev/null || true; }
if [ "$(lock_version)" != "$(have_version)" ]; then
  echo "installing the browser tests' node modules (npm ci in tests/web)"
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
fi
