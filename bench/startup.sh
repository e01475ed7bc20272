#!/usr/bin/env bash
# Start-up time to the first answered GET /healthz (best of BENCH_START_RUNS,
# a fresh data folder each time) and the resident memory of the idle server
# a few seconds after its start.
source "$(dirname "$0")/lib.sh"

RUNS=${BENCH_START_RUNS:-5}

bench_prepare

start_ms() {
  local data="$BENCH_TMP/start-$1" port t0 t1 pid code
  port=$(bench_free_port)
  mkdir -p "$data"
  t0=$(date +%s%N)
  env ORVENTA_ENV=production ORVENTA_JWT_SECRET="bench-$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" \
      ORVENTA_DATA_DIR="$data" ORVENTA_PORT="$port" "$BENCH_BIN" >/dev/null 2>"$BENCH_TMP/start.err" &
  pid=$!
  for _ in $(seq 1 3000); do
    code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/healthz" 2>/dev/null || true)
    [ "$code" = 200 ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$BENCH_TMP/start.err" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  echo $(((t1 - t0) / 1000000))
}

START=$(for i in $(seq "$RUNS"); do start_ms "$i"; done | sort -n | head -1)

bench_start_server
sleep 3
IDLE_RSS=$(awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$SERVER_PID/status")
bench_stop_server

printf '%-44s %8s ms (best of %s)\n' "start-up to the first answered /healthz" "$START" "$RUNS"
printf '%-44s %8s MiB\n' "idle resident memory" "$IDLE_RSS"
bench_row "start-up to the first answered /healthz" "$START ms" "-"
bench_row "idle resident memory" "$IDLE_RSS MiB" "-"
