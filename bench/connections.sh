#!/usr/bin/env bash
# Idle and slow-header connections held open: latency of new clients,
# memory, threads and descriptors (bench/connections.py), then newcomers at
# a connection cap. BENCH_IDLE (10000), BENCH_SLOW (1000) and BENCH_CAP
# (1000) change the run; ORVENTA_BENCH_PEER_BIN runs the same against a
# second binary (an older build) for comparison.
source "$(dirname "$0")/lib.sh"

bench_prepare

run_one() {
  echo "== $1"
  # The slow heads are held for the whole run, not cut by the head deadline.
  bench_start_server ORVENTA_HEADER_TIMEOUT=10m
  python3 "$BENCH_ROOT/bench/connections.py" --url "http://127.0.0.1:$SERVER_PORT" --pid "$SERVER_PID" \
    --idle "${BENCH_IDLE:-10000}" --slow "${BENCH_SLOW:-1000}"
  bench_stop_server
  bench_start_server ORVENTA_MAX_CONNECTIONS="${BENCH_CAP:-1000}"
  python3 "$BENCH_ROOT/bench/connections.py" --url "http://127.0.0.1:$SERVER_PORT" --pid "$SERVER_PID" \
    --cap-check "${BENCH_CAP:-1000}"
  bench_stop_server
}

run_one "$BENCH_BIN"
if [ -n "${ORVENTA_BENCH_PEER_BIN:-}" ]; then
  BENCH_BIN=$ORVENTA_BENCH_PEER_BIN
  run_one "$BENCH_BIN"
fi
