#!/usr/bin/env bash
# scripts/run-service.sh on a copy of the checkout's tracked files without a build: it builds
# the service, mic_client and the simulated array and nothing else, the service listens, and
# the copy's mic_client records from it. Runs in a network namespace of its own (as root;
# status 77, skipped, otherwise).
#   tests/test_run_service.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${2:-}" != --in-namespace ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace of its own"; exit 77; }
  git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: $source_dir is no git checkout"; exit 77; }
  work=$(mktemp -d /tmp/mic_run_service.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # The tracked files as they stand (a change not yet committed too), as a clone has them.
  mkdir "$work/checkout"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/checkout")
  status=0
  unshare -n -- bash "$0" "$source_dir" --in-namespace "$work" || status=$?
  exit "$status"
fi

work=$3
clone=$work/checkout
ip link set lo up
[ ! -e "$clone/build" ] || fail "the copy has a build already"
# Two jobs: the test runs beside others.
MIC_BUILD_JOBS=2 setsid "$clone/scripts/run-service.sh" >"$work/out.log" 2>"$work/err.log" &
script=$!
cleanup() {
  local service
  service=$(pgrep -s "$script" -f "/build/app_task_mic_dev$" || true)
  [ -z "$service" ] || kill -INT "$service" 2>/dev/null || true
  wait "$script" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 3000); do
  grep -q '^listening on port 30000; record with: ' "$work/err.log" && break
  kill -0 "$script" 2>/dev/null || break
  sleep 0.2
done
cat "$work/err.log"
grep -q '^listening on port 30000; record with: ' "$work/err.log" || {
  cat "$work/out.log"
  fail "run-service.sh did not bring the service up"
}
[ "$(grep -c '^listening on port 30000' "$work/err.log")" -eq 1 ] || fail "the listening line comes more than once"

"$clone/build/tools/mic_client" -q --seconds 0.5 --raw "$work/half.raw" || fail "the copy's mic_client did not record"
[ "$(stat -c %s "$work/half.raw")" -eq $((8000 * 24)) ] || fail "half a second is not 8000 frames"

# What was built: exactly these targets, and no test, benchmark or fuzz program.
built=$(sed -n 's/^\[ *[0-9]*%\] Built target //p' "$clone/build/run-service.log" | sort -u | tr '\n' ' ')
echo "built targets: $built"
[ "$built" = "app_task_mic_dev mic_client mic_client_modules mic_dev_modules simarray_plugin " ] ||
  fail "run-service.sh built other targets than the service's: $built"
for program in tests/test_service tests/test_mic_client bench/live_stream_driver fuzz/fuzz_unpack_cmd_msg; do
  [ ! -e "$clone/build/$program" ] || fail "run-service.sh built $program"
done

# SIGTERM (a supervisor) and SIGHUP (the terminal closed) to the script end the service as
# Ctrl-C does: nothing is left holding port 30000. The second start finds the build done.
for signal in TERM HUP; do
  if [ "$signal" = HUP ]; then
    : >"$work/err.log"
    MIC_BUILD_JOBS=2 setsid "$clone/scripts/run-service.sh" --tones >"$work/out.log" 2>"$work/err.log" &
    script=$!
    for _ in $(seq 300); do
      grep -q '^listening on port 30000; record with: ' "$work/err.log" && break
      kill -0 "$script" 2>/dev/null || break
      sleep 0.2
    done
    grep -q 'simulated microphone array (tones variant)' "$work/err.log" || fail "--tones did not choose the tones variant"
  fi
  service=$(pgrep -s "$script" -f "/build/app_task_mic_dev$" || true)
  [ -n "$service" ] || fail "no service under run-service.sh before SIG$signal"
  kill "-$signal" "$script"
  for _ in $(seq 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$service" 2>/dev/null || fail "SIG$signal to run-service.sh left the service running"
  wait "$script" 2>/dev/null || true
done
echo "run-service.sh built only what the service needs, the service listened, and SIGTERM and SIGHUP ended it"
