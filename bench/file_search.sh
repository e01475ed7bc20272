#!/usr/bin/env bash
# Name search over 100,000 files: the files are made on the disk, a rescan
# indexes them, then the search route's latency (p50/p99 of a mix of
# queries: rare and common substrings, one letter, Chinese, below a folder)
# beside two peers from the same run: `find -iname` over the same tree, and
# the index's own query run straight on the database file.
# BENCH_SEARCH_FILES (100000) changes the count.
source "$(dirname "$0")/lib.sh"

bench_prepare
bench_start_server

out=$(python3 "$BENCH_ROOT/bench/file_search_bench.py" --url "http://127.0.0.1:$SERVER_PORT" \
  --data "$SERVER_DATA" --files "${BENCH_SEARCH_FILES:-100000}")
printf '%s\n' "$out"

bench_stop_server

figure() { printf '%s\n' "$out" | awk -v k="$1" '$1 == k { print $2 }'; }
bench_row "file name search p50 over ${BENCH_SEARCH_FILES:-100000} files" "$(figure p50_ms) ms" "< 300 ms"
bench_row "file name search p99 over ${BENCH_SEARCH_FILES:-100000} files" "$(figure p99_ms) ms" "< 300 ms"
bench_row "file name search p50 vs find -iname" "$(bench_ratio "$(figure p50_ms)" "$(figure find_p50_ms)")" "< 1"
