#!/usr/bin/env bash
# The users' files in an object store (a single-node Ceph cluster started
# here by scripts/ceph-s3), each figure beside a direct S3 client (curl
# signing its own requests) on the same cluster in the same run:
#   upload of one large file through orventa (MB/s)    vs  curl PUT
#   download of it through orventa (MB/s)              vs  curl GET
#   the server's peak resident memory during both
# BENCH_S3_MB (1024) sets the file size. Needs scripts/install-deps --test.
source "$(dirname "$0")/lib.sh"

FILE_MB=${BENCH_S3_MB:-1024}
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

bench_start_server ORVENTA_STORAGE=s3 ORVENTA_S3_PREFIX=bench
BASE="http://127.0.0.1:$SERVER_PORT"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v a="$2" -v z="$3" 'BEGIN { printf "%.0f\n", b / 1048576 / (z - a) }'; }
peak_rss() { awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
s3curl() {
  curl -fsS --aws-sigv4 "aws:amz:${ORVENTA_S3_REGION}:s3" --user "$ORVENTA_S3_ACCESS_KEY:$ORVENTA_S3_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

curl -fsS -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"bench","email":"bench@example.com","password":"bench-password"}' "$BASE/api/auth/register"
TOKEN=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' "$BASE/api/auth/login" | json_field access_token)
AUTH="Authorization: Bearer $TOKEN"

SRC="$BENCH_TMP/source.bin"
bench_log "making a $FILE_MB MiB file"
head -c "$((FILE_MB * 1048576))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")
URL="$ORVENTA_S3_ENDPOINT/$ORVENTA_S3_BUCKET/direct/big.bin"

t0=$(now)
s3curl -o /dev/null -T "$SRC" "$URL"
t1=$(now)
DIRECT_UP=$(rate "$BYTES" "$t0" "$t1")
t0=$(now)
s3curl -o /dev/null "$URL"
t1=$(now)
DIRECT_DOWN=$(rate "$BYTES" "$t0" "$t1")

t0=$(now)
curl -fsS -o /dev/null -H "$AUTH" -F path=bench -F "file=@$SRC;filename=big.bin" "$BASE/api/files/upload"
t1=$(now)
UP=$(rate "$BYTES" "$t0" "$t1")
t0=$(now)
curl -fsS -o "$BENCH_TMP/back.bin" -H "$AUTH" "$BASE/api/files/download?path=bench/big.bin"
t1=$(now)
DOWN=$(rate "$BYTES" "$t0" "$t1")
cmp -s "$SRC" "$BENCH_TMP/back.bin" || { bench_log "downloaded file differs"; exit 1; }
rm -f "$BENCH_TMP/back.bin"
RSS=$(peak_rss)
bench_stop_server

printf '%-44s %8s MB/s\n' "upload of $FILE_MB MiB (orventa on s3)" "$UP" \
  "upload of $FILE_MB MiB (curl PUT)" "$DIRECT_UP" \
  "download of $FILE_MB MiB (orventa on s3)" "$DOWN" \
  "download of $FILE_MB MiB (curl GET)" "$DIRECT_DOWN"
printf '%-44s %8s MiB\n' "peak server memory" "$RSS"
bench_row "$FILE_MB MiB upload on s3 vs direct S3 PUT" "$(bench_ratio "$UP" "$DIRECT_UP")" ">= 0.8"
bench_row "$FILE_MB MiB download on s3 vs direct S3 GET" "$(bench_ratio "$DOWN" "$DIRECT_DOWN")" ">= 0.8"
bench_row "peak memory during s3 transfers" "$RSS MiB" "< 96 MiB"
