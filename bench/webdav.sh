#!/usr/bin/env bash
# WebDAV beside nginx with its WebDAV modules (dav + dav_ext), same data,
# same run, both behind HTTP Basic with the same bcrypt hash (cost 10):
#   PROPFIND Depth 1 on a folder of 1,000 files   (requests/s, wrk)
#   GET of one large file                         (MB/s, median of BENCH_DAV_GET_RUNS
#                                                  alternating rounds, 7)
#   PUT of one large file                         (MB/s, best of BENCH_DAV_RUNS)
# Every orventa request pays one bcrypt comparison; so does nginx's
# auth_basic with a bcrypt hash, so the request rates compare like with like.
# BENCH_FILE_MB (1024) sets the file size.
source "$(dirname "$0")/lib.sh"

FILE_MB=${BENCH_FILE_MB:-1024}
RUNS=${BENCH_DAV_RUNS:-3}
GET_RUNS=${BENCH_DAV_GET_RUNS:-7}
FILES=1000
DAV_CONNECTIONS=${BENCH_DAV_CONNECTIONS:-8}

bench_prepare
"$BENCH_ROOT/scripts/install-deps" --bench  # nginx's WebDAV modules come with it
bench_start_server
BASE="http://127.0.0.1:$SERVER_PORT"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v a="$2" -v z="$3" 'BEGIN { printf "%.0f\n", b / 1048576 / (z - a) }'; }
best() { sort -n | tail -1; }
json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

USER=davbench
PASS=davbench-password
curl -fsS -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"$USER\",\"email\":\"$USER@example.com\",\"password\":\"$PASS\"}" "$BASE/api/auth/register"
TOKEN=$(curl -fsS -H 'Content-Type: application/json' -d "{\"username\":\"$USER\",\"password\":\"$PASS\"}" \
  "$BASE/api/auth/login" | json_field access_token)
USER_ID=$(curl -fsS -H "Authorization: Bearer $TOKEN" "$BASE/api/auth/me" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])')
curl -fsS -o /dev/null -H "Authorization: Bearer $TOKEN" "$BASE/api/files/list"  # makes the user folder
HASH=$(sqlite3 "$SERVER_DATA/orventa.db" "SELECT password_hash FROM users WHERE id = $USER_ID")
AUTH_HEADER="Basic $(printf '%s:%s' "$USER" "$PASS" | base64 -w0)"

# The same tree for both servers: a folder of 1,000 small files.
USER_DIR="$SERVER_DATA/files/$USER_ID"
NGX_ROOT="$BENCH_TMP/nginx-root"
for dir in "$USER_DIR/many" "$NGX_ROOT/many"; do
  mkdir -p "$dir"
  for ((i = 0; i < FILES; i++)); do printf 'file %d\n' "$i" >"$dir/f$(printf %04d "$i").txt"; done
done

SRC="$BENCH_TMP/source.bin"
bench_log "making a $FILE_MB MiB file"
head -c "$((FILE_MB * 1048576))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")
cp "$SRC" "$USER_DIR/big.bin"
# One file under two names: both servers send the very same cached pages.
ln "$USER_DIR/big.bin" "$NGX_ROOT/big.bin"
chmod -R a+rwX "$NGX_ROOT"

# -- nginx with dav and dav_ext ---------------------------------------------
NGX_DIR="$BENCH_TMP/nginx-dav"
NGINX_PORT=$(bench_free_port)
mkdir -p "$NGX_DIR/client_body"
chmod 777 "$NGX_DIR/client_body"
printf '%s:%s\n' "$USER" "$HASH" >"$NGX_DIR/htpasswd"
chmod 644 "$NGX_DIR/htpasswd"
cat >"$NGX_DIR/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes auto;
daemon off;
pid $NGX_DIR/nginx.pid;
error_log $NGX_DIR/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_max_body_size 0;
  client_body_temp_path $NGX_DIR/client_body;
  proxy_temp_path $NGX_DIR/proxy;
  fastcgi_temp_path $NGX_DIR/fastcgi;
  uwsgi_temp_path $NGX_DIR/uwsgi;
  scgi_temp_path $NGX_DIR/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /webdav/ {
      alias $NGX_ROOT/;
      auth_basic "bench";
      auth_basic_user_file $NGX_DIR/htpasswd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
    }
  }
}
EOF
nginx -p "$NGX_DIR" -c "$NGX_DIR/nginx.conf" -e "$NGX_DIR/error.log" &
NGINX_PID=$!
bench_wait_http "http://127.0.0.1:$NGINX_PORT/webdav/" "$NGINX_PID" any || { cat "$NGX_DIR/error.log" >&2; exit 1; }
NGX="http://127.0.0.1:$NGINX_PORT"

# Both must list the same 1,000 files before anything is timed.
count_responses() {
  curl -fsS -X PROPFIND -H "Authorization: $AUTH_HEADER" -H 'Depth: 1' "$1" | grep -o '<[A-Za-z]*:response>' | wc -l
}
for url in "$BASE/webdav/many/" "$NGX/webdav/many/"; do
  n=$(count_responses "$url")
  [ "$n" -eq $((FILES + 1)) ] || { bench_log "PROPFIND of $url gave $n responses"; exit 1; }
done

# -- PROPFIND Depth 1 -------------------------------------------------------
LUA="$BENCH_TMP/propfind.lua"
cat >"$LUA" <<EOF
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Authorization"] = "$AUTH_HEADER"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
EOF
OPTS_LUA="$BENCH_TMP/options.lua"
cat >"$OPTS_LUA" <<EOF
wrk.method = "OPTIONS"
wrk.headers["Authorization"] = "$AUTH_HEADER"
EOF
PF_ORV=$(BENCH_CONNECTIONS=$DAV_CONNECTIONS bench_wrk "$BASE/webdav/many/" -s "$LUA")
PF_NGX=$(BENCH_CONNECTIONS=$DAV_CONNECTIONS bench_wrk "$NGX/webdav/many/" -s "$LUA")
# The price of authentication alone: the cheapest request there is.
OPT_ORV=$(BENCH_CONNECTIONS=$DAV_CONNECTIONS bench_wrk "$BASE/webdav/" -s "$OPTS_LUA")
OPT_NGX=$(BENCH_CONNECTIONS=$DAV_CONNECTIONS bench_wrk "$NGX/webdav/" -s "$OPTS_LUA")

# -- GET --------------------------------------------------------------------
cat "$USER_DIR/big.bin" >/dev/null  # in the page cache for both
# Rounds alternate between the two servers, both reading the same bytes from
# the page cache, with the same client and credentials; medians count.
GET_OUT="$BENCH_TMP/get.rounds"
bench_fetch_rounds "$GET_RUNS" "$GET_OUT" "$BYTES" "$BASE/webdav/big.bin" "$SERVER_PID" \
  "$NGX/webdav/big.bin" "$NGINX_PID" -H "Authorization: $AUTH_HEADER"
GET_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
read -r GET_ORV GET_ORV_MIN GET_ORV_MAX < <(bench_stats "$GET_OUT" 1)
read -r GET_RATIO _ < <(bench_stats "$GET_OUT" 5)

# -- PUT --------------------------------------------------------------------
put_rate() {
  local url=$1 stored=$2 t0 t1
  for i in $(seq "$RUNS"); do
    t0=$(now)
    curl -fsS -o /dev/null -H "Authorization: $AUTH_HEADER" -T "$SRC" "$url"
    t1=$(now)
    rate "$BYTES" "$t0" "$t1"
    cmp -s "$SRC" "$stored" || { bench_log "stored file differs at $url"; exit 1; }
  done | best
}
PUT_ORV=$(put_rate "$BASE/webdav/put.bin" "$USER_DIR/put.bin")
PUT_NGX=$(put_rate "$NGX/webdav/put.bin" "$NGX_ROOT/put.bin")
t0=$(now)
dd if="$SRC" of="$BENCH_TMP/dd.out" bs=4M conv=fsync status=none
t1=$(now)
DD=$(rate "$BYTES" "$t0" "$t1")
rm -f "$BENCH_TMP/dd.out"

bench_stop_nginx
bench_stop_server

printf '%-46s %10s req/s\n' "PROPFIND Depth 1, $FILES files (orventa)" "$PF_ORV"
printf '%-46s %10s req/s   ratio %s\n' "  nginx dav_ext" "$PF_NGX" "$(bench_ratio "$PF_ORV" "$PF_NGX")"
printf '%-46s %10s req/s\n' "OPTIONS, authentication only (orventa)" "$OPT_ORV"
printf '%-46s %10s req/s   ratio %s\n' "  nginx auth_basic" "$OPT_NGX" "$(bench_ratio "$OPT_ORV" "$OPT_NGX")"
printf '%-48s %8s MB/s   (%s-%s, median of %s)\n' "GET of $FILE_MB MiB (orventa)" "$GET_ORV" "$GET_ORV_MIN" \
  "$GET_ORV_MAX" "$GET_RUNS"
# CPU seconds per GiB, steadier than the rates on a busy machine, among them.
bench_print_rounds 48 "$GET_OUT" "$BYTES" "$GET_LOAD"
printf '%-46s %10s MB/s\n' "PUT of $FILE_MB MiB (orventa, fsync + rename)" "$PUT_ORV"
printf '%-46s %10s MB/s    ratio %s\n' "  nginx (temp file + rename, no fsync)" "$PUT_NGX" \
  "$(bench_ratio "$PUT_ORV" "$PUT_NGX")"
printf '%-46s %10s MB/s    ratio %s\n' "  dd bs=4M conv=fsync" "$DD" "$(bench_ratio "$PUT_ORV" "$DD")"
bench_row "WebDAV PROPFIND Depth 1 ($FILES files), bcrypt Basic, vs nginx" "$(bench_ratio "$PF_ORV" "$PF_NGX")x" ">= 2.0x"
bench_row "WebDAV GET $FILE_MB MiB vs nginx dav" "$(printf '%.2f' "$GET_RATIO")x" ">= 1.0x"
bench_row "WebDAV PUT $FILE_MB MiB vs nginx dav" "$(bench_ratio "$PUT_ORV" "$PUT_NGX")x" ">= 1.0x"
