# Shared helpers of the benchmark scripts: source it from bench/<name>.sh.
#
#   bench_prepare                   release build + wrk and nginx
#   bench_start_server [VAR=v ...]  orventa on a free loopback port
#                                   (sets SERVER_PORT, SERVER_PID, SERVER_DATA)
#   bench_stop_server               SIGTERM, checks exit status 0
#   bench_start_nginx DIR           nginx serving DIR (sets NGINX_PORT, NGINX_PID)
#   bench_wrk URL [wrk args...]     prints requests/s (full output kept)
#   bench_ratio A B                 prints A/B with two decimals
#   bench_cpu PID                   CPU seconds used by PID and its children
#   bench_fetch_rounds N OUT BYTES URL_A PID_A URL_B PID_B [curl args...]
#                                   N alternating downloads of two servers
#   bench_stats FILE COLUMN         median, min and max of a column
#   bench_per_gib FILE COLUMN BYTES seconds per GiB: a column's sum over
#                                   rows of BYTES each ("2+6": of two columns)
#   bench_print_rounds WIDTH FILE BYTES LOAD
#                                   the peer's line of those rounds, the
#                                   ratios and the CPU per GiB of both sides
#   bench_row NAME FIGURE GOAL      one row of the summary bench/run-all prints
#
# Load settings: BENCH_THREADS (2), BENCH_CONNECTIONS (64), BENCH_DURATION
# (5s), BENCH_WARMUP (1s, "0" for none). ORVENTA_BENCH_NO_BUILD=1 skips the
# build (run-all builds once), ORVENTA_BENCH_BIN picks another binary.
# Everything runs on loopback and stops by itself; temporary files are
# removed on exit.

set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BIN=${ORVENTA_BENCH_BIN:-$BENCH_ROOT/build/release/orventa}
BENCH_THREADS=${BENCH_THREADS:-2}
BENCH_CONNECTIONS=${BENCH_CONNECTIONS:-64}
BENCH_DURATION=${BENCH_DURATION:-5s}
BENCH_WARMUP=${BENCH_WARMUP:-1s}

BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/orventa-bench.XXXXXX")
# nginx workers run as an unprivileged user and must read the served files.
chmod 755 "$BENCH_TMP"

SERVER_PID=""
NGINX_PID=""

bench_log() { echo "[bench] $*" >&2; }

bench_cleanup() {
  local pid
  for pid in "$SERVER_PID" "$NGINX_PID"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_prepare() {
  "$BENCH_ROOT/scripts/install-deps" --bench
  if [ "${ORVENTA_BENCH_NO_BUILD:-}" != 1 ]; then
    make -C "$BENCH_ROOT" build >&2
  fi
  [ -x "$BENCH_BIN" ] || { bench_log "no server binary at $BENCH_BIN"; exit 1; }
}

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_wait_http URL PID [any]: until URL answers 2xx (with "any": any HTTP
# answer), or fails if PID ends first or after BENCH_START_WAIT seconds (30).
bench_wait_http() {
  local url=$1 pid=$2 mode=${3:-} i code wait=${BENCH_START_WAIT:-30}
  for i in $(seq 1 $((wait * 10))); do
    code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 2 "$url" 2>/dev/null || true)
    case "$mode:$code" in
      *:2??|any:[1-5]??) return 0 ;;
    esac
    if ! kill -0 "$pid" 2>/dev/null; then
      bench_log "process $pid ended before $url answered"
      return 1
    fi
    sleep 0.1
  done
  bench_log "$url did not answer within $wait s"
  return 1
}

# bench_start_server [VAR=value ...]: extra environment for the server.
bench_start_server() {
  SERVER_PORT=$(bench_free_port)
  SERVER_DATA="$BENCH_TMP/server-data"
  mkdir -p "$SERVER_DATA"
  # Production mode as deployed; the access log goes to /dev/null.
  env ORVENTA_ENV=production \
      ORVENTA_JWT_SECRET="bench-$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" \
      ORVENTA_DATA_DIR="$SERVER_DATA" \
      ORVENTA_PORT="$SERVER_PORT" \
      "$@" "$BENCH_BIN" >/dev/null 2>"$BENCH_TMP/server.err" &
  SERVER_PID=$!
  if ! bench_wait_http "http://127.0.0.1:$SERVER_PORT/healthz" "$SERVER_PID"; then
    cat "$BENCH_TMP/server.err" >&2
    exit 1
  fi
  bench_log "orventa pid $SERVER_PID on 127.0.0.1:$SERVER_PORT"
}

bench_stop_server() {
  local status=0
  [ -n "$SERVER_PID" ] || return 0
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" || status=$?
  SERVER_PID=""
  if [ "$status" -ne 0 ]; then
    bench_log "orventa exited with status $status"
    cat "$BENCH_TMP/server.err" >&2
    return 1
  fi
}

# bench_start_nginx DIR: serves the files of DIR at "/" with JSON as the
# default content type.
bench_start_nginx() {
  local root=$1 dir="$BENCH_TMP/nginx"
  NGINX_PORT=$(bench_free_port)
  mkdir -p "$dir"
  chmod -R a+rX "$root"
  cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type "application/json; charset=utf-8";
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  NGINX_PID=$!
  if ! bench_wait_http "http://127.0.0.1:$NGINX_PORT/" "$NGINX_PID" any; then
    cat "$dir/error.log" >&2
    exit 1
  fi
  bench_log "nginx pid $NGINX_PID on 127.0.0.1:$NGINX_PORT"
}

bench_stop_nginx() {
  [ -n "$NGINX_PID" ] || return 0
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

# bench_wrk URL [wrk args...]: prints the request rate; the full wrk output
# goes to standard error. Fails when wrk saw errors or non-2xx answers.
bench_wrk() {
  local url=$1 out
  shift
  if [ "$BENCH_WARMUP" != 0 ]; then
    wrk -t"$BENCH_THREADS" -c"$BENCH_CONNECTIONS" -d"$BENCH_WARMUP" "$@" "$url" >/dev/null
  fi
  local cpu0=""
  if [ -n "${BENCH_WRK_PID:-}" ]; then cpu0=$(bench_cpu "$BENCH_WRK_PID"); fi
  out=$(wrk -t"$BENCH_THREADS" -c"$BENCH_CONNECTIONS" -d"$BENCH_DURATION" "$@" "$url")
  printf '%s\n' "$out" | sed 's/^/    /' >&2
  if [ -n "$cpu0" ]; then
    # CPU time per request of the server under test: steadier than the rate
    # on a machine shared with other work.
    local cpu1 requests
    cpu1=$(bench_cpu "$BENCH_WRK_PID")
    requests=$(printf '%s\n' "$out" | awk '/ requests in / { print $1 }')
    awk -v a="$cpu0" -v b="$cpu1" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f\n", (b - a) * 1e6 / n }' \
      >"$BENCH_TMP/wrk.cpu_us"
    bench_log "CPU per request: $(cat "$BENCH_TMP/wrk.cpu_us") us (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  fi
  if printf '%s\n' "$out" | grep -q 'Socket errors'; then
    bench_log "warning: wrk saw socket errors for $url"
  fi
  if printf '%s\n' "$out" | grep -q 'Non-2xx or 3xx responses'; then
    bench_log "wrk got error answers from $url"
    return 1
  fi
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2; found = 1 } END { exit !found }'
}

# bench_row NAME FIGURE GOAL: recorded in $BENCH_ROWS when bench/run-all
# collects the summary; a no-op otherwise.
bench_row() {
  if [ -n "${BENCH_ROWS:-}" ]; then printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$BENCH_ROWS"; fi
  return 0
}

# bench_cpu PID: CPU seconds (user + system) PID and its child processes
# (nginx's workers) have used so far.
bench_cpu() {
  local hz pids
  hz=$(getconf CLK_TCK)
  pids="$1 $(cat /proc/"$1"/task/*/children 2>/dev/null || true)"
  for p in $pids; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk -v hz="$hz" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.3f\n", t / hz }'
}

# bench_fetch_rounds N OUT BYTES URL_A PID_A URL_B PID_B [curl args...]:
# N rounds, each downloading URL_A and URL_B once with the same client into
# /dev/null, the first of the two alternating from round to round so that a
# burst of load elsewhere does not fall on one side only. Appends one line
# per round to OUT: "MBps_a cpu_a MBps_b cpu_b ratio client_a client_b", the
# CPU seconds being those the serving process (and its children) spent on
# that download, then those of the client: on loopback, sending work a
# server leaves to the kernel's acknowledgement path is billed to the client.
# Fails unless every download brings exactly BYTES bytes.
bench_fetch_rounds() {
  local rounds=$1 out=$2 bytes=$3 url_a=$4 pid_a=$5 url_b=$6 pid_b=$7 i
  shift 7
  _bench_fetch_one() {
    local url=$1 pid=$2 c0 c1 got
    shift 2
    c0=$(bench_cpu "$pid")
    # The second line of the subshell's "times" is its only child, curl.
    got=$(curl -fsS -o /dev/null -w '%{speed_download} %{size_download} ' "$@" "$url" && times)
    c1=$(bench_cpu "$pid")
    set -- $got
    [ "$2" = "$bytes" ] || { bench_log "$url brought $2 bytes, not $bytes"; return 1; }
    awk -v r="$1" -v a="$c0" -v b="$c1" -v u="$5" -v s="$6" '
      function secs(t, m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
      BEGIN { printf "%.0f %.3f %.3f\n", r / 1048576, b - a, secs(u) + secs(s) }'
  }
  for ((i = 0; i < rounds; i++)); do
    local a b
    if ((i % 2 == 0)); then
      a=$(_bench_fetch_one "$url_a" "$pid_a" "$@") || return 1
      b=$(_bench_fetch_one "$url_b" "$pid_b" "$@") || return 1
    else
      b=$(_bench_fetch_one "$url_b" "$pid_b" "$@") || return 1
      a=$(_bench_fetch_one "$url_a" "$pid_a" "$@") || return 1
    fi
    echo "$a $b" | awk '{ printf "%s %s %s %s %.3f %s %s\n", $1, $2, $4, $5, ($4 > 0 ? $1 / $4 : 0), $3, $6 }' >>"$out"
    bench_log "round $((i + 1)): $(tail -1 "$out") (MB/s, CPU s, MB/s, CPU s, ratio, client CPU s a, b;" \
      "load $(cut -d' ' -f1 /proc/loadavg))"
  done
}

# bench_stats FILE COLUMN: "median min max" of a numeric column of FILE.
bench_stats() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

bench_per_gib() {
  awk -v c="$2" -v b="$3" 'BEGIN { n = split(c, cols, "+") } { for (i = 1; i <= n; i++) t += $cols[i] }
    END { printf "%.2f", t / (NR * b / 1073741824) }' "$1"
}

# bench_print_rounds WIDTH FILE BYTES LOAD: what bench_fetch_rounds
# measured, after the caller's own line for the first server: the second
# (nginx), the ratio in each round, and CPU per GiB of the servers, of the
# client, and of both together, with labels WIDTH wide.
bench_print_rounds() {
  local w=$1 out=$2 bytes=$3 load=$4 rate low high
  read -r rate low high < <(bench_stats "$out" 3)
  printf "%-${w}s %8s MB/s   (%s-%s)\n" "  nginx" "$rate" "$low" "$high"
  read -r rate low high < <(bench_stats "$out" 5)
  printf "%-${w}s %8s        (%s-%s)\n" "  ratio in each round" "$rate" "$low" "$high"
  printf "%-${w}s orventa %s s, nginx %s s   (load %s)\n" "  CPU per GiB sent" "$(bench_per_gib "$out" 2 "$bytes")" \
    "$(bench_per_gib "$out" 4 "$bytes")" "$load"
  printf "%-${w}s from orventa %s s, from nginx %s s\n" "  client (curl) CPU per GiB received" \
    "$(bench_per_gib "$out" 6 "$bytes")" "$(bench_per_gib "$out" 7 "$bytes")"
  # Which side's CPU sends a byte depends on when the server refills the
  # socket; their sum is the cost of the transfer.
  printf "%-${w}s orventa %s s, nginx %s s\n" "  server + client CPU per GiB" \
    "$(bench_per_gib "$out" 2+6 "$bytes")" "$(bench_per_gib "$out" 4+7 "$bytes")"
}

bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'
}
