#!/usr/bin/env bash
# Builds the Debian package (the service, mic_client, the unit, the manual pages) for this
# machine or the board:
#   scripts/package.sh [--yes] [amd64|arm64]      (default: this machine's architecture)
# Installs what is missing, builds in build-deb-ARCH (a cross build with
# packaging/toolchain-ARCH.cmake when ARCH is not this machine's) and writes
# build-deb-ARCH/app-task-mic-dev_VERSION_ARCH.deb; its last line of output is that path.
# A cross build that must change the system first (a foreign architecture for dpkg, the cross
# compiler, the board's libraries) says so and asks on a terminal; --yes, or no terminal, goes
# on without asking.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

assume_yes=false
if [ "${1:-}" = --yes ]; then
  assume_yes=true
  shift
fi
host=$(dpkg --print-architecture)
arch=${1:-$host}
case "$arch" in
  amd64 | arm64) ;;
  *) echo "usage: scripts/package.sh [--yes] [amd64|arm64]" >&2; exit 2 ;;
esac

common=(cmake pkg-config dpkg-dev)
cmake_args=()
if [ "$arch" = "$host" ]; then
  scripts/install-deps.sh "${common[@]}" build-essential libasound2-dev libcjson-dev libsystemd-dev libmicrohttpd-dev
else
  toolchain="$repo/packaging/toolchain-$arch.cmake"
  [ -f "$toolchain" ] || { echo "no cross build from $host to $arch (missing $toolchain)" >&2; exit 2; }
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The board's libraries come through multiarch; libstdc++6 is there for dpkg-shlibdeps, which
  # looks for every library the binaries need in the :arm64 package database.
  cross=("crossbuild-essential-$arch" "libasound2-dev:$arch" "libcjson-dev:$arch" "libsystemd-dev:$arch" "libmicrohttpd-dev:$arch"
    "libstdc++6:$arch")
  add_arch=false
  dpkg --print-foreign-architectures | grep -qx "$arch" || add_arch=true
  missing=()
  for package in "${common[@]}" "${cross[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if $add_arch || [ ${#missing[@]} -ne 0 ]; then
    echo "The cross build for $arch changes this system first:"
    ! $add_arch || echo "  - dpkg gets the foreign architecture $arch (dpkg --add-architecture $arch)"
    [ ${#missing[@]} -eq 0 ] || echo "  - apt installs: ${missing[*]}"
    echo "  - multiarch needs the $host and $arch copies of a library at the same version, so apt may"
    echo "    upgrade packages of this machine (libc6 and others) to the version of their $arch copies"
    if ! $assume_yes && [ -t 0 ] && [ -t 1 ]; then
      read -r -p "Go on? [y/N] " answer
      case "$answer" in
        y | Y | yes | Yes) ;;
        *) echo "nothing was changed" >&2; exit 1 ;;
      esac
    fi
  fi
  if $add_arch; then
    echo "adding the $arch architecture to dpkg"
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  fi
  scripts/install-deps.sh "${common[@]}" "${cross[@]}"
  cmake_args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
fi

# Only what the package carries and what the build of the board must prove: no tests, no fuzz
# targets. Any warning fails the package build.
dir="$repo/build-deb-$arch"
cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" \
  -DBUILD_TESTING=OFF -DMIC_FUZZERS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_INSTALL_DOCDIR=share/doc/app-task-mic-dev >/dev/null
cmake --build "$dir" -j "$(( $(nproc) > 6 ? 6 : $(nproc) ))"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/app-task-mic-dev_*_"$arch".deb)
echo "$deb"
