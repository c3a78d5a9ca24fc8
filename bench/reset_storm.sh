#!/usr/bin/env bash
# The long reset storm by hand: bench/reset_storm.sh BUILD_DIR [CONNECTIONS] [SECONDS]
# Runs the load test's storm (connections reset at once or soon after the accept, six at a
# time, beside one streaming client) until CONNECTIONS have been made (default 20,000) or
# SECONDS have passed (default 3600), and prints how many it made and how long that took.
# The test suite runs the same storm for 120 s.
set -euo pipefail
build=${1:?usage: bench/reset_storm.sh BUILD_DIR [CONNECTIONS] [SECONDS]}
source "$(dirname "$0")/bench_common.sh"
bench_require_built "$build/tests/test_client_load"
MIC_STORM_CONNECTIONS=${2:-20000} MIC_STORM_SECONDS=${3:-3600} \
  "$build/tests/test_client_load" --gtest_filter='LoadTest.AStormOfResetConnectionsLeavesNoReportAndNoTaskBehind'
