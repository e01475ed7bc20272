#!/usr/bin/env bash
# Note listing and two-word search latency (median, 99th percentile) with
# 10,000 and 100,000 notes of one user, and the time to create them through
# the API. BENCH_NOTE_COUNTS (10000,100000), BENCH_NOTE_THREADS (8) and
# BENCH_NOTE_SAMPLES (400) change the run.
source "$(dirname "$0")/lib.sh"

bench_prepare
bench_start_server

python3 "$BENCH_ROOT/bench/notes_bench.py" --url "http://127.0.0.1:$SERVER_PORT" \
  --counts "${BENCH_NOTE_COUNTS:-10000,100000}" \
  --threads "${BENCH_NOTE_THREADS:-8}" \
  --samples "${BENCH_NOTE_SAMPLES:-400}"

bench_stop_server
