#!/usr/bin/env bash
# Request rate of GET /healthz against nginx serving the same JSON as a
# static file, both on loopback with the same wrk load.
source "$(dirname "$0")/lib.sh"

bench_prepare

static="$BENCH_TMP/static"
mkdir -p "$static"
printf '{"status":"ok"}' >"$static/healthz.json"

bench_start_server
bench_start_nginx "$static"

echo "wrk -t$BENCH_THREADS -c$BENCH_CONNECTIONS -d$BENCH_DURATION" >&2
echo "orventa GET /healthz:" >&2
server_rate=$(BENCH_WRK_PID=$SERVER_PID bench_wrk "http://127.0.0.1:$SERVER_PORT/healthz")
server_cpu=$(cat "$BENCH_TMP/wrk.cpu_us")
echo "nginx GET /healthz.json (static):" >&2
nginx_rate=$(BENCH_WRK_PID=$NGINX_PID bench_wrk "http://127.0.0.1:$NGINX_PORT/healthz.json")
nginx_cpu=$(cat "$BENCH_TMP/wrk.cpu_us")

bench_stop_nginx
bench_stop_server

printf 'healthz  orventa %10.0f req/s   nginx %10.0f req/s   orventa/nginx %s\n' \
  "$server_rate" "$nginx_rate" "$(bench_ratio "$server_rate" "$nginx_rate")"
printf 'CPU per request  orventa %6s us   nginx %6s us   (load %s)\n' "$server_cpu" "$nginx_cpu" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
bench_row "GET /healthz vs nginx static file" "$(bench_ratio "$server_rate" "$nginx_rate")x" ">= 1.0x"
