#!/usr/bin/env bash
# A folder of BENCH_ARCHIVE_MB MiB (2048) as one ZIP through
# GET /api/files/archive, beside its anchors from the same run:
#   cat of the same files to /dev/null          (reading alone)
#   bsdtar --format zip, entries stored, to /dev/null (libarchive's own tool,
#                                                 nothing compressed)
# and the server's peak resident memory (VmHWM) before and after.
# The folder holds pictures (random bytes, stored as they are) and about a
# tenth of text files (deflated), as a photo folder with some documents.
# BENCH_ARCHIVE_RUNS (2) runs of each; the best counts.
source "$(dirname "$0")/lib.sh"

TOTAL_MB=${BENCH_ARCHIVE_MB:-2048}
RUNS=${BENCH_ARCHIVE_RUNS:-2}
TEXT_MB=$((TOTAL_MB / 10))
PIC_MB=$((TOTAL_MB - TEXT_MB))
PIC_SIZE_MB=4

command -v bsdtar >/dev/null || "$BENCH_ROOT/scripts/install-deps" --bench
bench_prepare
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v a="$2" -v z="$3" 'BEGIN { printf "%.0f\n", b / 1048576 / (z - a) }'; }
peak_rss() { awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
best() { sort -n | tail -1; }
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

curl -fsS -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"bench","email":"bench@example.com","password":"bench-password"}' "$BASE/api/auth/register"
TOKEN=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' "$BASE/api/auth/login" | json_field access_token)
AUTH="Authorization: Bearer $TOKEN"
USER_ID=$(curl -fsS -H "$AUTH" "$BASE/api/auth/me" | python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])')
curl -fsS -o /dev/null -H "$AUTH" "$BASE/api/files/list"

DIR="$SERVER_DATA/files/$USER_ID/album"
bench_log "making a $TOTAL_MB MiB folder ($PIC_MB MiB pictures, $TEXT_MB MiB text)"
mkdir -p "$DIR/pictures" "$DIR/docs"
for i in $(seq 1 $((PIC_MB / PIC_SIZE_MB))); do
  head -c $((PIC_SIZE_MB * 1048576)) /dev/urandom >"$DIR/pictures/IMG_$i.jpg"
done
python3 - "$DIR/docs" "$TEXT_MB" <<'EOF'
import os, random, sys
folder, mb = sys.argv[1], int(sys.argv[2])
words = ["orventa", "archive", "picture", "holiday", "report", "budget", "meeting", "garden", "river", "summer"]
rnd = random.Random(1)
line = lambda: " ".join(rnd.choice(words) for _ in range(12)) + " %d\n" % rnd.randrange(10**6)
block = "".join(line() for _ in range(20000)).encode()
for i in range(mb // 4):
    with open(os.path.join(folder, "notes-%d.txt" % i), "wb") as f:
        left = 4 << 20
        while left > 0:
            f.write(block[:left])
            left -= min(left, len(block))
EOF
BYTES=$(du -sb "$DIR" | cut -f1)
find "$DIR" -type f -exec cat {} + >/dev/null  # every reader below finds it in the page cache

CAT=$(for _ in $(seq "$RUNS"); do
  t0=$(now); find "$DIR" -type f -exec cat {} + >/dev/null; t1=$(now)
  rate "$BYTES" "$t0" "$t1"
done | best)

BSDTAR=$(for _ in $(seq "$RUNS"); do
  t0=$(now); (cd "$DIR/.." && bsdtar -cf - --format zip --options zip:compression=store album >/dev/null); t1=$(now)
  rate "$BYTES" "$t0" "$t1"
done | best)

RSS_BEFORE=$(peak_rss)
# MB/s of the folder's bytes (the archive is a little smaller: the text
# shrinks).
ZIP=$(for _ in $(seq "$RUNS"); do
  curl -fsS -o /dev/null -w '%{speed_download} %{size_download}\n' -H "$AUTH" "$BASE/api/files/archive?path=album" |
    awk -v b="$BYTES" '{ printf "%.0f\n", b / 1048576 / ($2 / $1) }'
done | best)
# Once more into a file, untimed, to read it back.
OUT="$BENCH_TMP/answer.zip"
curl -fsS -o "$OUT" -H "$AUTH" "$BASE/api/files/archive?path=album"
RSS_AFTER=$(peak_rss)
ZIP_BYTES=$(stat -c %s "$OUT")
python3 - "$OUT" <<'EOF' || { bench_log "the archive does not read back"; exit 1; }
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    stored = sum(1 for i in z.infolist() if i.compress_type == zipfile.ZIP_STORED and not i.is_dir())
    deflated = sum(1 for i in z.infolist() if i.compress_type == zipfile.ZIP_DEFLATED)
    assert z.testzip() is None
    print("[bench] archive reads back: %d stored, %d deflated entries" % (stored, deflated), file=sys.stderr)
EOF
rm -f "$OUT"
bench_stop_server

printf '%-48s %8s MB/s   (%s MiB in, %s MiB out)\n' "ZIP of a $TOTAL_MB MiB folder (orventa)" "$ZIP" \
  "$((BYTES / 1048576))" "$((ZIP_BYTES / 1048576))"
printf '%-48s %8s MB/s   ratio %s\n' "  bsdtar --format zip, stored, > /dev/null" "$BSDTAR" "$(bench_ratio "$ZIP" "$BSDTAR")"
printf '%-48s %8s MB/s   ratio %s\n' "  cat of the files > /dev/null" "$CAT" "$(bench_ratio "$ZIP" "$CAT")"
printf '%-48s %8s MiB (before the archives %s MiB)\n' "server peak RSS" "$RSS_AFTER" "$RSS_BEFORE"
bench_row "$TOTAL_MB MiB folder as ZIP over HTTP vs bsdtar zip (stored) > /dev/null" "$(bench_ratio "$ZIP" "$BSDTAR")" ">= 0.3"
bench_row "peak memory while sending archives" "$RSS_AFTER MiB" "< 64 MiB"
