#!/usr/bin/env bash
# A phone's first backup: the time for 10,000 prepare calls against the
# release server, one after another on one connection, and the same
# assets prepared again. BENCH_BACKUP_ASSETS (10000) changes the count.
source "$(dirname "$0")/lib.sh"

bench_prepare
bench_start_server

python3 "$BENCH_ROOT/bench/backup_bench.py" --url "http://127.0.0.1:$SERVER_PORT" \
  --assets "${BENCH_BACKUP_ASSETS:-10000}"

bench_stop_server
