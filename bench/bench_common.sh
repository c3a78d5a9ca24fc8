# Set-up shared by the benchmark scripts (sourced, not run).

# As root, runs the calling script again (with the arguments given) in a network namespace of its
# own, so that the service's fixed ports never meet the host's; there, loopback is brought up.
bench_own_network_namespace() {
  if [ "${MIC_BENCH_IN_NAMESPACE:-}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
    exec env MIC_BENCH_IN_NAMESPACE=1 unshare -n -- bash "$0" "$@"
  fi
  if [ "${MIC_BENCH_IN_NAMESPACE:-}" = 1 ]; then ip link set lo up; fi
}

# Each argument must exist in the build tree.
bench_require_built() {
  local need
  for need; do
    [[ -e $need ]] || { echo "missing $need: build the project first" >&2; exit 1; }
  done
}

# Each argument must be a command on PATH.
bench_require_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

# Makes $work, a fresh directory, the current one; on exit every process listed in the array
# pids is ended and the directory removed.
bench_enter_work_dir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
  cd "$work"
}

bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
