#!/usr/bin/env bash
# Time of each Debian package build from a clean build tree, and the size of each package:
#   bench/package_build.sh [ARCH...]      (default: amd64 arm64)
# Run it once before measuring on a machine that lacks the build dependencies: the first run
# installs them, and that time is not a build's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
[ $# -gt 0 ] || set -- amd64 arm64
for arch in "$@"; do
  rm -rf "build-deb-$arch"
  start=$EPOCHREALTIME
  deb=$(scripts/package.sh "$arch" | tail -n 1)
  end=$EPOCHREALTIME
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  echo "$arch: built from a clean tree in $seconds s; $(basename "$deb"): $(stat -c %s "$deb") bytes"
done
