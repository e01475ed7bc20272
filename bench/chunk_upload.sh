#!/usr/bin/env bash
# Resumable chunked upload of one large file in 25 MiB chunks over loopback,
# raw chunks and multipart chunks, beside dd writing as much with fsync in
# the same run. Prints MB/s of the whole upload (opening, chunks and the
# assembly), the two phases apart, the server's CPU time (user + system)
# for each upload, and its peak resident memory.
# BENCH_FILE_MB (1024) sets the file size.
source "$(dirname "$0")/lib.sh"

FILE_MB=${BENCH_FILE_MB:-1024}
HERE=$(cd "$(dirname "$0")" && pwd)

bench_prepare
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"

now() { date +%s.%N; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f\n", b / 1048576 / s }'; }
cpu_secs() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"
}
peak_rss() { awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

curl -fsS -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"bench","email":"bench@example.com","password":"bench-password"}' "$BASE/api/auth/register"
TOKEN=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' "$BASE/api/auth/login" | field access_token)
USER_ID=$(curl -fsS -H "Authorization: Bearer $TOKEN" "$BASE/api/auth/me" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["user"]["id"])')

SRC="$BENCH_TMP/source.bin"
bench_log "making a $FILE_MB MiB file"
head -c "$((FILE_MB * 1048576))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")

# The disk is shared and its speed drifts: dd runs before and after the
# uploads, and their mean is the anchor.
dd_rate() {
  local t0 t1
  t0=$(now)
  dd if="$SRC" of="$BENCH_TMP/dd.out" bs=4M conv=fsync status=none
  t1=$(now)
  rm -f "$BENCH_TMP/dd.out"
  mbs "$BYTES" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}
DD_BEFORE=$(dd_rate)

RSS_START=$(peak_rss)
declare -A TOTAL CHUNKS COMPLETE RSS CPU
for mode in raw multipart; do
  cpu0=$(cpu_secs)
  out=$(python3 "$HERE/chunk_upload_client.py" "$BASE" "$TOKEN" "$SRC" bench "$mode.bin" "$mode")
  cmp -s "$SRC" "$SERVER_DATA/files/$USER_ID/bench/$mode.bin" || { bench_log "$mode: assembled file differs"; exit 1; }
  if [ -n "$(ls -A "$SERVER_DATA/files/$USER_ID/.orventa-uploads")" ]; then
    bench_log "$mode: the session folder was left behind"
    exit 1
  fi
  TOTAL[$mode]=$(mbs "$BYTES" "$(field total <<<"$out")")
  CHUNKS[$mode]=$(mbs "$BYTES" "$(field chunks <<<"$out")")
  COMPLETE[$mode]=$(mbs "$BYTES" "$(field complete <<<"$out")")
  RSS[$mode]=$(peak_rss)
  CPU[$mode]=$(awk -v a="$cpu0" -v b="$(cpu_secs)" 'BEGIN { printf "%.2f", b - a }')
  rm -f "$SERVER_DATA/files/$USER_ID/bench/$mode.bin"
done
bench_stop_server
DD_AFTER=$(dd_rate)
DD=$(awk -v a="$DD_BEFORE" -v b="$DD_AFTER" 'BEGIN { printf "%.0f\n", (a + b) / 2 }')

for mode in raw multipart; do
  printf '%-44s %8s MB/s   ratio to dd %s\n' "chunked upload of $FILE_MB MiB, $mode chunks" "${TOTAL[$mode]}" \
    "$(bench_ratio "${TOTAL[$mode]}" "$DD")"
  printf '%-44s %8s MB/s\n' "  sending the chunks" "${CHUNKS[$mode]}"
  printf '%-44s %8s MB/s\n' "  completion (checks and assembly)" "${COMPLETE[$mode]}"
  printf '%-44s %8s s\n' "  server CPU time (user + system)" "${CPU[$mode]}"
done
printf '%-44s %8s MB/s   (before %s, after %s)\n' "dd bs=4M conv=fsync" "$DD" "$DD_BEFORE" "$DD_AFTER"
bench_row "chunked upload, multipart chunks, vs dd fsync" "$(bench_ratio "${TOTAL[multipart]}" "$DD")" ">= 0.5"
printf '%-44s %8s MiB (at start %s, after raw chunks %s)\n' "server peak RSS" "${RSS[multipart]}" "$RSS_START" \
  "${RSS[raw]}"
