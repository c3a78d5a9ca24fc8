# Set-up shared by the benchmark scripts (sourced, not run).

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
