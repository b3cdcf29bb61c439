# Sourced by the measuring scripts (bench.sh, suite-runs.sh): busy loops that
# keep the machine loaded beside a run, stopped again when the script exits.

busy_pids=()

stop_busy_loops() {
  [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true
  busy_pids=()
}

start_busy_loops() { # count
  local i
  trap stop_busy_loops EXIT
  for ((i = 0; i < $1; i++)); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
