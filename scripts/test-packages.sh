#!/usr/bin/env bash
# Builds the Debian packages for amd64 and arm64 (scripts/package.sh) and checks them: control
# fields, the files each carries, the machine of its binaries and their hardening (readelf), the
# unit's ExecStart, a clean unpack, lintian (no error, no warning), the manual pages rendered by
# man; the amd64 package's service, unpacked into a temporary directory (nothing is installed),
# streams the simulated array to a client and to the packaged mic_client.
# BUILD_DIR is a normal build with its tests:
#   scripts/test-packages.sh [BUILD_DIR]      (default: build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=$(cd "${1:-build}" && pwd)

# Every regular file a package must carry, and nothing else; the binaries are those in usr/bin.
expected_files=(
  usr/bin/app_task_mic_dev
  usr/bin/mic_client
  usr/lib/systemd/system/app_task_mic_dev.service
  usr/lib/systemd/system/mic-panel.service
  usr/share/doc/app-task-mic-dev/README.md
  usr/share/doc/app-task-mic-dev/changelog.gz
  usr/share/doc/app-task-mic-dev/copyright
  usr/share/doc/app-task-mic-dev/restrict-clients.conf.example
  usr/share/man/man1/mic_client.1.gz
  usr/share/man/man8/app_task_mic_dev.8.gz
  usr/share/man/man7/micarray.7.gz
  usr/share/alsa/alsa.conf.d/50-micarray.conf
  usr/lib/MULTIARCH/alsa-lib/libasound_module_pcm_micarray.so
)
# Libraries that Depends must name, as computed from the binaries.
expected_depends=(libasound2 libcjson1 libsystemd0 libmicrohttpd12)

scripts/install-deps.sh file lintian man-db
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
unpacked=()
trap 'rm -rf "${unpacked[@]}"' EXIT
declare -A root_of  # architecture: where its package was unpacked

# check_package ARCH MACHINE MULTIARCH: MACHINE is how file(1) names the binaries' processor,
# MULTIARCH the architecture's library folder (where libasound looks for its plugins).
check_package() {
  local arch=$1 machine=$2 multiarch=$3
  local expected_files=("${expected_files[@]/MULTIARCH/$multiarch}")
  echo "== package $arch: build"
  scripts/package.sh "$arch"
  local version deb
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build-deb-$arch/CMakeCache.txt")
  deb="build-deb-$arch/app-task-mic-dev_${version}_${arch}.deb"
  [ -f "$deb" ] || { fail "$arch: no $deb"; return; }

  echo "== package $arch: dpkg-deb --info"
  dpkg-deb --info "$deb"
  [ "$(dpkg-deb -f "$deb" Package)" = app-task-mic-dev ] || fail "$arch: Package field"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$arch: Version is not the project's $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$arch: Architecture field"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/^ *//; s/[ :(].*//')
  for library in "${expected_depends[@]}"; do
    grep -qx "$library" <<<"$depends" || fail "$arch: Depends names no $library"
  done

  echo "== package $arch: dpkg-deb --contents"
  dpkg-deb --contents "$deb"
  local carried wanted
  carried=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' | sort)
  wanted=$(printf '%s\n' "${expected_files[@]}" | sort)
  [ "$carried" = "$wanted" ] || fail "$arch: files differ from the expected list:
$(diff <(echo "$wanted") <(echo "$carried") || true)"

  # Debian's own checks: no error and no warning (the README lists the informational tags left).
  echo "== package $arch: lintian"
  local findings
  findings=$(lintian --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  echo "$findings"
  ! grep -q '^[EW]: ' <<<"$findings" || fail "$arch: lintian reports errors or warnings"

  echo "== package $arch: dpkg-deb -x into a temporary directory"
  local root
  root=$(mktemp -d /tmp/mic_dev_deb.XXXXXX)
  unpacked+=("$root")
  root_of[$arch]=$root
  dpkg-deb -x "$deb" "$root" || fail "$arch: dpkg-deb -x failed"
  local file
  for file in "${expected_files[@]}"; do
    [ -f "$root/$file" ] || { fail "$arch: $file missing after unpacking"; continue; }
    case "$file" in
      usr/bin/*)
        [ -x "$root/$file" ] || fail "$arch: $file is not executable"
        local kind
        kind=$(file -b "$root/$file")
        echo "$file: $kind"
        [[ "$kind" == "ELF 64-bit LSB "*", $machine, "* ]] || fail "$arch: $file is no $machine ELF file"
        tests/check_hardening.sh "$root/$file" || fail "$arch: $file is not built hardened"
        ;;
      usr/lib/*/alsa-lib/*.so)
        local kind
        kind=$(file -b "$root/$file")
        echo "$file: $kind"
        [[ "$kind" == "ELF 64-bit LSB shared object, $machine, "* ]] || fail "$arch: $file is no $machine shared object"
        # None of the plugin's calls has a fortified variant.
        tests/check_hardening.sh --no-fortify "$root/$file" || fail "$arch: $file is not built hardened"
        ;;
      usr/share/man/*.gz)
        local warnings
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/$file" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$arch: man -l $file warns: $warnings"
        ;;
      usr/lib/systemd/system/*.service)
        local start
        start=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$root/$file")
        [ -n "$start" ] && [ -x "$root$start" ] || fail "$arch: $file starts '$start', which the package does not carry"
        ;;
    esac
  done
  # libasound reads /etc/alsa/conf.d, not alsa.conf.d itself.
  [ "$(readlink "$root/etc/alsa/conf.d/50-micarray.conf")" = /usr/share/alsa/alsa.conf.d/50-micarray.conf ] ||
    fail "$arch: no link /etc/alsa/conf.d/50-micarray.conf to the configuration"
}

check_package arm64 "ARM aarch64" aarch64-linux-gnu
check_package amd64 "x86-64" x86_64-linux-gnu

echo "== package amd64: the unpacked service streams the simulated array to a client and to the unpacked mic_client"
[ -x "$build/tests/test_package_service" ] || { echo "no $build/tests/test_package_service: build $build first"; exit 1; }
root=${root_of[amd64]:-}
if [ -z "$root" ]; then
  fail "amd64: no unpacked package to run"
else
  MIC_PACKAGED_SERVICE="$root/usr/bin/app_task_mic_dev" MIC_PACKAGED_CLIENT="$root/usr/bin/mic_client" \
    "$build/tests/test_package_service" || fail "amd64: the unpacked programs"
fi

if [ "$failures" -ne 0 ]; then
  echo "package checks: $failures failed"
  exit 1
fi
echo "package checks passed"
