#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking need, or only
# the packages named as arguments (scripts/package.sh names its own).
# Asks apt only when something is missing, so a prepared machine starts at once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config      # the build
  libasound2-dev libcjson-dev           # what the service links
  python3 python3-soundfile             # tests open the client's WAV with Python's wave and soundfile
  libgtest-dev libbenchmark-dev         # tests and benchmarks
  clang libclang-rt-14-dev              # fuzz targets
  iproute2 util-linux                   # private network namespaces for the service tests
  alsa-utils socat sox                  # the standard-tools side of the stream benchmark
  ffmpeg                                # tests read the client's WAV from a pipe and the stream with it
)
[ $# -eq 0 ] || packages=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
