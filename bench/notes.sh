#!/usr/bin/env bash
# Notes at scale: one user with 100,000 notes (written straight into the
# database while the server is stopped), then creation rates through the
# API with 1 and 8 keep-alive clients (driven by wrk, so the client takes
# little of a small machine's CPU) with the 8 clients' ratio to the goal of
# 2,000 notes/s, listing, full-text search against the same query from
# Python's sqlite3 on the same file, and substring search, each figure with
# its goal. Also prints the time the server needs to start on that
# database, how long the substring index of the seeded notes takes to
# build in the background and the server's CPU time per created note,
# during the run and with the background indexing that follows (a figure
# the other users of a shared machine do not change), with the load
# average beside each creation rate, at the start and at the end.
# BENCH_NOTE_COUNT (100000), BENCH_NOTE_THREADS (8), BENCH_NOTE_SAMPLES
# (300) and BENCH_NOTE_CREATE_SECONDS (5, each creation run) change the run.
source "$(dirname "$0")/lib.sh"

bench_prepare
bench_start_server
url="http://127.0.0.1:$SERVER_PORT"
user_id=$(python3 "$BENCH_ROOT/bench/notes_bench.py" register --url "$url")
bench_stop_server

python3 "$BENCH_ROOT/bench/notes_bench.py" seed --db "$SERVER_DATA/orventa.db" --user-id "$user_id" \
  --count "${BENCH_NOTE_COUNT:-100000}"

# The start-up may first build what a new release indexes.
started=$(date +%s.%N)
BENCH_START_WAIT=900 bench_start_server
echo "start-up on ${BENCH_NOTE_COUNT:-100000} notes: $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$BENCH_ROOT/bench/notes_bench.py" measure --url "http://127.0.0.1:$SERVER_PORT" \
  --db "$SERVER_DATA/orventa.db" --pid "$SERVER_PID" \
  --threads "${BENCH_NOTE_THREADS:-8}" --create-seconds "${BENCH_NOTE_CREATE_SECONDS:-5}" \
  --samples "${BENCH_NOTE_SAMPLES:-300}"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_stop_server
