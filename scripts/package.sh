#!/usr/bin/env bash
# Builds the Debian package (the service, mic_client, the unit) for this machine or the board:
#   scripts/package.sh [amd64|arm64]      (default: this machine's architecture)
# Installs what is missing, builds in build-deb-ARCH (a cross build with
# packaging/toolchain-ARCH.cmake when ARCH is not this machine's) and writes
# build-deb-ARCH/app-task-mic-dev_VERSION_ARCH.deb; its last line of output is that path.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

host=$(dpkg --print-architecture)
arch=${1:-$host}
case "$arch" in
  amd64 | arm64) ;;
  *) echo "usage: scripts/package.sh [amd64|arm64]" >&2; exit 2 ;;
esac

common=(cmake pkg-config dpkg-dev)
cmake_args=()
if [ "$arch" = "$host" ]; then
  scripts/install-deps.sh "${common[@]}" build-essential libasound2-dev libcjson-dev libsystemd-dev libcpp-httplib-dev
else
  toolchain="$repo/packaging/toolchain-$arch.cmake"
  [ -f "$toolchain" ] || { echo "no cross build from $host to $arch (missing $toolchain)" >&2; exit 2; }
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The board's libraries come through multiarch; libstdc++6 is there for dpkg-shlibdeps, which
  # looks for every library the binaries need in the :arm64 package database.
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding the $arch architecture to dpkg"
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  fi
  scripts/install-deps.sh "${common[@]}" "crossbuild-essential-$arch" \
    "libasound2-dev:$arch" "libcjson-dev:$arch" "libsystemd-dev:$arch" "libcpp-httplib-dev:$arch" "libstdc++6:$arch"
  cmake_args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
fi

# Only what the package carries and what the build of the board must prove: no tests, no fuzz
# targets. Any warning fails the package build.
dir="$repo/build-deb-$arch"
cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" \
  -DBUILD_TESTING=OFF -DMIC_FUZZERS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_INSTALL_DOCDIR=share/doc/app-task-mic-dev >/dev/null
cmake --build "$dir" -j "$(( $(nproc) > 8 ? 8 : $(nproc) ))"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/app-task-mic-dev_*_"$arch".deb)
echo "$deb"
