#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the flag race under ThreadSanitizer, and
# each fuzz target for 60 seconds from its seed corpus. Any failure or sanitizer report fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/install-deps.sh

jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1

echo "== normal build"
scripts/build.sh build
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DMIC_SANITIZE=ON -DMIC_FUZZERS=OFF
ctest --test-dir build-asan -j "$jobs" --output-on-failure

# Every test of the capture and the connection manager that runs in one process, the in-process
# capture hub (the loop beside the copy's writer) and the service's start-up among them. Out stay
# the tests in which the service forks a client task, and the two exit signal tests that fork:
# each child starts threads (the capture thread, its SIGINT waiter) after a fork from a
# multi-threaded process, which ThreadSanitizer does not support (it dies, or with
# die_after_fork=0 its runtime fails with "dup thread with used id").
echo "== ThreadSanitizer: the shared wake-up flags, the capture hub's loop, the connection manager"
scripts/build.sh build-tsan -DMIC_TSAN=ON -DMIC_FUZZERS=OFF
ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R \
  'WakeupFlagRace|WakeupListener|Watchdog|WakeupChain|HubInThisProcess|HubVerdicts|ClientTaskTable|ClientTaskReaping|Registration|NowTime|ServiceStartUp|ServiceClients\.ListenerSetUp|ExitSignal\.(EndsTheProcess|ASigintDuring|WithoutRoom)|LiveStream|IntakeStep|IntakeLogCap|SocketReceive|CompanionRelay'

# char is unsigned on the arm64 board: the whole suite once more with an unsigned char here.
echo "== -funsigned-char build"
scripts/build.sh build-unsigned-char -DCMAKE_C_FLAGS=-funsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char -DMIC_FUZZERS=OFF
ctest --test-dir build-unsigned-char -j "$jobs" --output-on-failure

echo "== Debian packages for amd64 and arm64"
scripts/test-packages.sh build

if [ -d build/fuzz ]; then
  for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    [ -x "build/fuzz/$name" ] || { echo "fuzz target $name was not built"; exit 1; }
    echo "== fuzzing $name for 60 s"
    work="build/fuzz-corpus/$name"
    mkdir -p "$work"
    "build/fuzz/$name" -max_total_time=60 -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 12
  done
fi
echo "all tests passed"
