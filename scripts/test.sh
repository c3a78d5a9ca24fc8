#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the flag race under ThreadSanitizer, and
# each fuzz target for 60 seconds from its seed corpus. Any failure or sanitizer report fails.
# Every stage runs even when an earlier one failed; the end is a summary of the stages, and the
# status is 1 when any of them failed.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# Two test cases per CPU, at most 24: most cases spend their time waiting on the clock or on a
# peer (a suite uses about half of the CPUs it is given), and each runs in a namespace and a
# directory of its own.
jobs=$(( 2 * $(nproc) > 24 ? 24 : 2 * $(nproc) ))
# The sanitizers make every process several times slower and larger: one case per CPU, at most 8.
sanitized_jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1

summary=()
failed=0
# stage NAME COMMAND...: runs one stage and notes how it ended.
stage() {
  local name=$1
  shift
  echo "== $name"
  local started=$SECONDS
  if "$@"; then
    summary+=("passed  $name ($((SECONDS - started)) s)")
  else
    summary+=("FAILED  $name ($((SECONDS - started)) s)")
    failed=$((failed + 1))
  fi
}

# build_and_test DIR CTEST_ARGS -- CMAKE_OPTIONS...: a build tree, then its tests.
build_and_test() {
  local dir=$1 ctest_args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  shift
  scripts/build.sh "$dir" "$@" && ctest --test-dir "$dir" -j "${stage_jobs:-$jobs}" --output-on-failure "${ctest_args[@]}"
}

fuzz_all() {
  local result=0 seeds name work
  for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    if [ ! -x "build/fuzz/$name" ]; then
      echo "fuzz target $name was not built"
      result=1
      continue
    fi
    echo "== fuzzing $name for 60 s"
    work="build/fuzz-corpus/$name"
    mkdir -p "$work"
    "build/fuzz/$name" -max_total_time=60 -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 12 || result=1
  done
  return $result
}

stage "installing what is missing" scripts/install-deps.sh
stage "normal build and its tests" build_and_test build --
stage_jobs=$sanitized_jobs stage "AddressSanitizer and UndefinedBehaviorSanitizer" build_and_test build-asan -- -DMIC_SANITIZE=ON -DMIC_FUZZERS=OFF
# Every test of the capture and the connection manager that runs in one process, the in-process
# capture hub (the loop beside the copy's writer) and the service's start-up among them. Out stay
# the tests in which the service forks a client task, and the two exit signal tests that fork:
# each child starts threads (the capture thread, its SIGINT waiter) after a fork from a
# multi-threaded process, which ThreadSanitizer does not support (it dies, or with
# die_after_fork=0 its runtime fails with "dup thread with used id").
stage_jobs=$sanitized_jobs stage "ThreadSanitizer: the shared wake-up flags, the capture hub's loop, the connection manager" build_and_test build-tsan \
  -R 'WakeupFlagRace|WakeupListener|Watchdog|WakeupChain|HubInThisProcess|HubVerdicts|ClientTaskTable|ClientTaskReaping|Registration|NowTime|ServiceStartUp|ServiceClients\.ListenerSetUp|ExitSignal\.(EndsTheProcess|ASigintDuring|WithoutRoom)|LiveStream|IntakeStep|IntakeLogCap|SocketReceive|CompanionRelay' \
  -- -DMIC_TSAN=ON -DMIC_FUZZERS=OFF
# char is unsigned on the arm64 board: the whole suite once more with an unsigned char here.
stage "-funsigned-char build and its tests" build_and_test build-unsigned-char -- \
  -DCMAKE_C_FLAGS=-funsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char -DMIC_FUZZERS=OFF
stage "Debian packages for amd64 and arm64" scripts/test-packages.sh build
if [ -d build/fuzz ]; then
  stage "fuzz targets, 60 s each" fuzz_all
else
  summary+=("skipped fuzz targets (no build/fuzz: clang is not installed)")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "$failed of the stages failed"
  exit 1
fi
echo "all tests passed"
