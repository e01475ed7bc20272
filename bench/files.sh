#!/usr/bin/env bash
# File transfer over loopback, each figure beside its physical anchor from
# the same run:
#   download of one large file (MB/s)   vs  cat file > /dev/null, and nginx
#   single upload (MB/s)                vs  dd writing as much with fsync
#   chunked upload in 25 MiB chunks     vs  the same dd figure
#   the server's peak resident memory during the uploads
# BENCH_FILE_MB (1024) sets the file size, BENCH_FILE_RUNS (7) the number of
# rounds of downloads, each from orventa and from nginx, whose medians count.
source "$(dirname "$0")/lib.sh"

FILE_MB=${BENCH_FILE_MB:-1024}
RUNS=${BENCH_FILE_RUNS:-7}
CHUNK=$((25 * 1024 * 1024))

bench_prepare
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"

now() { date +%s.%N; }
# rate BYTES T0 T1: MB/s between two times of now().
rate() { awk -v b="$1" -v a="$2" -v z="$3" 'BEGIN { printf "%.0f\n", b / 1048576 / (z - a) }'; }
# Peak resident set of the server so far, in MiB.
peak_rss() { awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
# CPU time (user + system) the server has used so far, in seconds.
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"; }
cpu_since() { awk -v a="$1" -v b="$(cpu_secs)" 'BEGIN { printf "%.2f", b - a }'; }
best() { sort -n | tail -1; }

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

curl -fsS -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"bench","email":"bench@example.com","password":"bench-password"}' "$BASE/api/auth/register"
TOKEN=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' "$BASE/api/auth/login" | json_field access_token)
AUTH="Authorization: Bearer $TOKEN"
USER_ID=$(curl -fsS -H "$AUTH" "$BASE/api/auth/me" | python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])')

SRC="$BENCH_TMP/source.bin"
bench_log "making a $FILE_MB MiB file"
head -c "$((FILE_MB * 1048576))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")

# -- uploads ----------------------------------------------------------------
t0=$(now)
dd if="$SRC" of="$BENCH_TMP/dd.out" bs=4M conv=fsync status=none
t1=$(now)
DD=$(rate "$BYTES" "$t0" "$t1")
rm -f "$BENCH_TMP/dd.out"

RSS_START=$(peak_rss)
cpu0=$(cpu_secs)
t0=$(now)
curl -fsS -o /dev/null -H "$AUTH" -F path=bench -F "file=@$SRC;filename=big.bin" "$BASE/api/files/upload"
t1=$(now)
UP=$(rate "$BYTES" "$t0" "$t1")
UP_CPU=$(cpu_since "$cpu0")
RSS_SINGLE=$(peak_rss)
cmp -s "$SRC" "$SERVER_DATA/files/$USER_ID/bench/big.bin" || { bench_log "stored file differs"; exit 1; }

CHUNKED="n/a"
CHUNKED_CPU="n/a"
init_status=$(curl -sS -o "$BENCH_TMP/init.json" -w '%{http_code}' -H "$AUTH" -H 'Content-Type: application/json' \
  -d "{\"file_name\":\"chunked.bin\",\"target_path\":\"bench\",\"total_chunks\":$(((BYTES + CHUNK - 1) / CHUNK)),\"total_size\":$BYTES,\"chunk_size\":$CHUNK}" \
  "$BASE/api/files/upload/init" || true)
if [ "$init_status" = 201 ]; then
  ID=$(json_field upload_id <"$BENCH_TMP/init.json")
  # The chunks lie ready on disk, as a client's would; cutting them is not timed.
  split -b "$CHUNK" -d -a 5 "$SRC" "$BENCH_TMP/chunk-"
  cpu0=$(cpu_secs)
  t0=$(now)
  i=0
  for part in "$BENCH_TMP"/chunk-*; do
    curl -fsS -o /dev/null -X POST -H "$AUTH" -H 'Content-Type: application/octet-stream' -T "$part" \
      "$BASE/api/files/upload/chunk?upload_id=$ID&chunk_index=$i"
    i=$((i + 1))
  done
  curl -fsS -o /dev/null -H "$AUTH" -H 'Content-Type: application/json' -d "{\"upload_id\":\"$ID\"}" \
    "$BASE/api/files/upload/complete"
  t1=$(now)
  CHUNKED=$(rate "$BYTES" "$t0" "$t1")
  CHUNKED_CPU=$(cpu_since "$cpu0")
  rm -f "$BENCH_TMP"/chunk-*
  cmp -s "$SRC" "$SERVER_DATA/files/$USER_ID/bench/chunked.bin" || { bench_log "assembled file differs"; exit 1; }
else
  bench_log "chunked upload not available (init answered $init_status)"
fi
RSS_END=$(peak_rss)

# -- downloads --------------------------------------------------------------
STORED="$SERVER_DATA/files/$USER_ID/bench/big.bin"
cat "$STORED" >/dev/null  # every reader below finds it in the page cache
CAT=$(for _ in $(seq "$RUNS"); do
  t0=$(now); cat "$STORED" >/dev/null; t1=$(now)
  rate "$BYTES" "$t0" "$t1"
done | best)

# Rounds alternate between the two servers on the same stored file, both
# read from the page cache by the same client; medians and spreads count.
bench_start_nginx "$SERVER_DATA/files/$USER_ID"
ROUNDS_OUT="$BENCH_TMP/download.rounds"
bench_fetch_rounds "$RUNS" "$ROUNDS_OUT" "$BYTES" \
  "$BASE/api/files/download?path=bench/big.bin" "$SERVER_PID" \
  "http://127.0.0.1:$NGINX_PORT/bench/big.bin" "$NGINX_PID" -H "$AUTH"
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
read -r DOWN DOWN_MIN DOWN_MAX < <(bench_stats "$ROUNDS_OUT" 1)
read -r DOWN_RATIO _ < <(bench_stats "$ROUNDS_OUT" 5)
bench_stop_nginx
bench_stop_server

printf '%-44s %8s MB/s   (%s-%s, median of %s)\n' "download of $FILE_MB MiB (orventa)" "$DOWN" "$DOWN_MIN" \
  "$DOWN_MAX" "$RUNS"
printf '%-44s %8s MB/s\n' "  cat file > /dev/null" "$CAT"
# CPU seconds per GiB, steadier than the rates on a busy machine, among them.
bench_print_rounds 44 "$ROUNDS_OUT" "$BYTES" "$LOAD"
printf '%-44s %8s MB/s   server CPU %s s\n' "single upload of $FILE_MB MiB" "$UP" "$UP_CPU"
printf '%-44s %8s MB/s   server CPU %s s\n' "chunked upload (25 MiB chunks)" "$CHUNKED" "$CHUNKED_CPU"
printf '%-44s %8s MB/s   ratios %s / %s\n' "  dd bs=4M conv=fsync" "$DD" "$(bench_ratio "$UP" "$DD")" \
  "$( [ "$CHUNKED" = n/a ] && echo n/a || bench_ratio "$CHUNKED" "$DD")"
printf '%-44s %8s MiB (at start %s, after single upload %s)\n' "server peak RSS during uploads" "$RSS_END" \
  "$RSS_START" "$RSS_SINGLE"
bench_row "$FILE_MB MiB download vs nginx sendfile" "$(printf '%.2f' "$DOWN_RATIO")x" ">= 1.0x"
bench_row "$FILE_MB MiB single multipart upload vs dd fsync" "$(bench_ratio "$UP" "$DD")" ">= 0.9"
bench_row "$FILE_MB MiB chunked upload (25 MiB) vs dd fsync" \
  "$( [ "$CHUNKED" = n/a ] && echo n/a || bench_ratio "$CHUNKED" "$DD")" ">= 0.5"
bench_row "peak memory during those transfers" "$RSS_END MiB" "< 64 MiB"
