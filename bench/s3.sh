#!/usr/bin/env bash
# The users' files in an object store (a single-node Ceph cluster started
# here by scripts/ceph-s3), each figure beside a peer in the same run:
#   upload of one large file through orventa (MB/s)    vs  curl PUT to the store
#                                                      and a direct multipart
#                                                      upload in orventa's parts
#   download of it through orventa (MB/s)              vs  curl GET from the store
#   PROPFIND Depth 1 on a folder of 1,000 files        vs  orventa on a local disk
#   the server's peak resident memory during all of it
#   four concurrent uploads of a quarter of the file each: their rate, and
#   the server's peak memory during them (all uploads share one budget)
#   orventa migrate-storage of a local tree of mixed files about the size of
#   the large file (MB/s and files/s)
# Each figure is printed with the load average at the time (the machine may
# be shared) and its goal. BENCH_S3_MB (1024) sets the file size,
# BENCH_DAV_CONNECTIONS (8) the PROPFIND clients. Needs
# scripts/install-deps --test.
source "$(dirname "$0")/lib.sh"

FILE_MB=${BENCH_S3_MB:-1024}
FILES=1000
DAV_CONNECTIONS=${BENCH_DAV_CONNECTIONS:-8}
bench_prepare
"$BENCH_ROOT/scripts/install-deps" --test

CEPH_DIR="$BENCH_TMP/ceph"
stop_cluster() { "$BENCH_ROOT/scripts/ceph-s3" stop "$CEPH_DIR" >/dev/null 2>&1 || true; }
trap 'stop_cluster; bench_cleanup' EXIT
"$BENCH_ROOT/scripts/ceph-s3" start "$CEPH_DIR" >/dev/null
set -a
# shellcheck disable=SC1091
. "$CEPH_DIR/env"
set +a

now() { date +%s.%N; }
rate() { awk -v b="$1" -v a="$2" -v z="$3" 'BEGIN { printf "%.0f\n", b / 1048576 / (z - a) }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
peak_rss() { awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
s3curl() {
  curl -fsS --aws-sigv4 "aws:amz:${ORVENTA_S3_REGION}:s3" --user "$ORVENTA_S3_ACCESS_KEY:$ORVENTA_S3_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

USER=bench
PASS=bench-password
AUTH_BASIC="Basic $(printf '%s:%s' "$USER" "$PASS" | base64 -w0)"
# sign_in: registers the bench user on the running server; sets AUTH.
sign_in() {
  local base="http://127.0.0.1:$SERVER_PORT" token
  curl -fsS -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"username\":\"$USER\",\"email\":\"$USER@example.com\",\"password\":\"$PASS\"}" "$base/api/auth/register"
  token=$(curl -fsS -H 'Content-Type: application/json' -d "{\"username\":\"$USER\",\"password\":\"$PASS\"}" \
    "$base/api/auth/login" | json_field access_token)
  AUTH="Authorization: Bearer $token"
}

LUA="$BENCH_TMP/propfind.lua"
printf '%s\n' 'wrk.method = "PROPFIND"' 'wrk.headers["Depth"] = "1"' \
  "wrk.headers[\"Authorization\"] = \"$AUTH_BASIC\"" 'wrk.headers["Content-Type"] = "application/xml"' \
  "wrk.body = '<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>'" \
  >"$LUA"
# propfind_rate URL: requests/s of PROPFIND Depth 1 on URL, after checking
# that it lists the whole folder.
propfind_rate() {
  local n
  n=$(curl -fsS -X PROPFIND -H "Authorization: $AUTH_BASIC" -H 'Depth: 1' "$1" | grep -o '<[A-Za-z]*:response>' | wc -l)
  [ "$n" -eq $((FILES + 1)) ] || { bench_log "PROPFIND of $1 gave $n responses"; exit 1; }
  BENCH_CONNECTIONS=$DAV_CONNECTIONS bench_wrk "$1" -s "$LUA"
}

SRC="$BENCH_TMP/source.bin"
bench_log "making a $FILE_MB MiB file"
head -c "$((FILE_MB * 1048576))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")

# -- orventa on s3 ------------------------------------------------------------
bench_start_server ORVENTA_STORAGE=s3 ORVENTA_S3_PREFIX=bench
BASE="http://127.0.0.1:$SERVER_PORT"
sign_in

# Direct and through orventa right after each other, so a burst of load
# elsewhere on the machine tends to fall on both.
URL="$ORVENTA_S3_ENDPOINT/$ORVENTA_S3_BUCKET/direct/big.bin"
t0=$(now)
s3curl -o /dev/null -T "$SRC" "$URL"
t1=$(now)
DIRECT_UP=$(rate "$BYTES" "$t0" "$t1")
# A form gives only a bound on the file's size, so orventa uploads it in
# parts; this peer pays the store's price for parts too (16 MiB, two in
# flight, as orventa sends a large file).
t0=$(now)
python3 "$BENCH_ROOT/bench/s3_multipart_put.py" "$SRC" direct/parts.bin --part-mib 16 --in-flight 2
t1=$(now)
DIRECT_PARTS_UP=$(rate "$BYTES" "$t0" "$t1")
t0=$(now)
curl -fsS -o /dev/null -H "$AUTH" -F path=bench -F "file=@$SRC;filename=big.bin" "$BASE/api/files/upload"
t1=$(now)
UP=$(rate "$BYTES" "$t0" "$t1")
UP_LOAD=$(load)

t0=$(now)
s3curl -o /dev/null "$URL"
t1=$(now)
DIRECT_DOWN=$(rate "$BYTES" "$t0" "$t1")
# Timed into /dev/null as the direct client's is (a 1 GiB file written on
# a slow disk would time the disk); the bytes are compared in a pass after.
t0=$(now)
curl -fsS -o /dev/null -H "$AUTH" "$BASE/api/files/download?path=bench/big.bin"
t1=$(now)
DOWN=$(rate "$BYTES" "$t0" "$t1")
DOWN_LOAD=$(load)
curl -fsS -H "$AUTH" "$BASE/api/files/download?path=bench/big.bin" | cmp -s "$SRC" - ||
  { bench_log "downloaded file differs"; exit 1; }

# A folder of 1,000 small files, made through WebDAV on one connection.
bench_log "storing $FILES files"
python3 -c '
import http.client, sys
port, auth, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port)
steps = [("MKCOL", "/webdav/many/", None)]
steps += [("PUT", "/webdav/many/f%04d.txt" % i, b"file %d\n" % i) for i in range(n)]
for method, path, body in steps:
    c.request(method, path, body=body, headers={"Authorization": auth})
    r = c.getresponse()
    r.read()
    if r.status not in (201, 204):
        sys.exit("%s %s: %d" % (method, path, r.status))
' "$SERVER_PORT" "$AUTH_BASIC" "$FILES"
PF_S3=$(propfind_rate "$BASE/webdav/many/")
PF_S3_LOAD=$(load)
RSS=$(peak_rss)

# Four uploads at once, with the peak memory counted from here on (5 in
# clear_refs resets VmHWM to the current RSS).
QUARTER="$BENCH_TMP/quarter.bin"
head -c "$((FILE_MB * 1048576 / 4))" "$SRC" >"$QUARTER"
echo 5 >"/proc/$SERVER_PID/clear_refs"
t0=$(now)
pids=()
for i in 1 2 3 4; do
  curl -fsS -o /dev/null -H "$AUTH" -F path=bench -F "file=@$QUARTER;filename=q$i.bin" "$BASE/api/files/upload" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
t1=$(now)
PAR_UP=$(rate "$((4 * $(stat -c %s "$QUARTER")))" "$t0" "$t1")
PAR_LOAD=$(load)
PAR_RSS=$(peak_rss)
rm -f "$QUARTER"
bench_stop_server

# -- orventa on a local disk, the same folder ---------------------------------
rm -rf "$BENCH_TMP/server-data"
bench_start_server
sign_in
USER_ID=$(curl -fsS -H "$AUTH" "http://127.0.0.1:$SERVER_PORT/api/auth/me" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])')
many="$SERVER_DATA/files/$USER_ID/many"
mkdir -p "$many"
for ((i = 0; i < FILES; i++)); do printf 'file %d\n' "$i" >"$many/f$(printf %04d "$i").txt"; done
PF_LOCAL=$(propfind_rate "http://127.0.0.1:$SERVER_PORT/webdav/many/")
PF_LOCAL_LOAD=$(load)
bench_stop_server

# -- migrate-storage of that user's tree --------------------------------------
# Mixed sizes, cut from the large file: one eighth in one file, a quarter
# each in 8 MiB, 1 MiB and 128 KiB files, beside the 1,000 small ones.
mixed="$SERVER_DATA/files/$USER_ID/mixed"
mkdir -p "$mixed"
cut_files() {  # cut_files COUNT KIB NAME: COUNT files of KIB KiB each
  local i
  for ((i = 0; i < $1; i++)); do
    dd if="$SRC" of="$mixed/$3$i.bin" bs=1024 skip=$((i * $2)) count="$2" status=none
  done
}
cut_files 1 $((FILE_MB * 128)) whole
cut_files $((FILE_MB / 32)) 8192 eight
cut_files $((FILE_MB / 4)) 1024 one
cut_files $((FILE_MB * 2)) 128 small
TREE_BYTES=$(du -sb "$SERVER_DATA/files/$USER_ID" | cut -f1)
TREE_FILES=$(find "$SERVER_DATA/files/$USER_ID" -type f | wc -l)
sync
t0=$(now)
env ORVENTA_DATA_DIR="$SERVER_DATA" ORVENTA_STORAGE=local ORVENTA_S3_PREFIX=migrated \
  "$BENCH_BIN" migrate-storage >"$BENCH_TMP/migrate.out" 2>&1 ||
  { cat "$BENCH_TMP/migrate.out" >&2; bench_log "migrate-storage failed"; exit 1; }
t1=$(now)
MIGRATE_LOAD=$(load)
MIGRATE=$(rate "$TREE_BYTES" "$t0" "$t1")
MIGRATE_FILES=$(awk -v n="$TREE_FILES" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.0f\n", n / (z - a) }')

UP_RATIO=$(bench_ratio "$UP" "$DIRECT_UP")
PARTS_RATIO=$(bench_ratio "$UP" "$DIRECT_PARTS_UP")
DOWN_RATIO=$(bench_ratio "$DOWN" "$DIRECT_DOWN")
# On s3 the store's listing of the folder sets the PROPFIND rate (about
# 20 ms of radosgw's CPU per 1,000 keys here): a figure, not a goal.
PF_RATIO=$(bench_ratio "$PF_S3" "$PF_LOCAL")
row() { printf '%-42s %8s %-6s %-22s load %s\n' "$@"; }
row "upload of $FILE_MB MiB (orventa on s3)" "$UP" "MB/s" "ratio $UP_RATIO (>= 0.8)" "$UP_LOAD"
row "  curl PUT to the store" "$DIRECT_UP" "MB/s" "" "$UP_LOAD"
row "  multipart upload to the store" "$DIRECT_PARTS_UP" "MB/s" "orventa/it $PARTS_RATIO" "$UP_LOAD"
row "download of $FILE_MB MiB (orventa on s3)" "$DOWN" "MB/s" "ratio $DOWN_RATIO (>= 0.8)" "$DOWN_LOAD"
row "  curl GET from the store" "$DIRECT_DOWN" "MB/s" "" "$DOWN_LOAD"
row "PROPFIND Depth 1, $FILES files (on s3)" "$PF_S3" "req/s" "ratio $PF_RATIO" "$PF_S3_LOAD"
row "  orventa on a local disk" "$PF_LOCAL" "req/s" "" "$PF_LOCAL_LOAD"
row "peak server memory on s3" "$RSS" "MiB" "(< 96 MiB)" "$PF_S3_LOAD"
row "4 concurrent uploads of $((FILE_MB / 4)) MiB (on s3)" "$PAR_UP" "MB/s" "" "$PAR_LOAD"
row "  peak server memory during them" "$PAR_RSS" "MiB" "(< 96 MiB)" "$PAR_LOAD"
row "migrate-storage, $((TREE_BYTES / 1048576)) MiB in $TREE_FILES files" "$MIGRATE" "MB/s" "$MIGRATE_FILES files/s" "$MIGRATE_LOAD"
bench_row "$FILE_MB MiB upload on s3 vs direct S3 PUT" "$UP_RATIO" ">= 0.8"
bench_row "$FILE_MB MiB download on s3 vs direct S3 GET" "$DOWN_RATIO" ">= 0.8"
bench_row "PROPFIND Depth 1 ($FILES files) on s3 vs local disk" "${PF_RATIO}x" "-"
bench_row "peak memory during s3 transfers" "$RSS MiB" "< 96 MiB"
bench_row "peak memory during 4 concurrent s3 uploads" "$PAR_RSS MiB" "< 96 MiB"
bench_row "migrate-storage of a tree of mixed files" "$MIGRATE MB/s" "-"
