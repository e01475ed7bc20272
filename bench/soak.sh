#!/usr/bin/env bash
# Soak of mixed routes by many clients (bench/soak.py): rate, errors,
# latency percentiles, peak and final memory, threads and descriptors.
# BENCH_SOAK_CLIENTS (100), BENCH_SOAK_DURATION (60 s) and
# BENCH_SOAK_SETTLE (15 s idle before the final figures) change the run;
# ORVENTA_BENCH_PEER_BIN runs the same soak against a second binary (an
# older build) for comparison.
source "$(dirname "$0")/lib.sh"

bench_prepare

run_one() {
  echo "== $1"
  bench_start_server
  python3 "$BENCH_ROOT/bench/soak.py" --url "http://127.0.0.1:$SERVER_PORT" --pid "$SERVER_PID" \
    --clients "${BENCH_SOAK_CLIENTS:-100}" --duration "${BENCH_SOAK_DURATION:-60}" \
    --settle "${BENCH_SOAK_SETTLE:-15}"
  bench_stop_server
}

run_one "$BENCH_BIN"
if [ -n "${ORVENTA_BENCH_PEER_BIN:-}" ]; then
  BENCH_BIN=$ORVENTA_BENCH_PEER_BIN
  run_one "$BENCH_BIN"
fi
