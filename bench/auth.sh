#!/usr/bin/env bash
# Request rate of an authenticated request (GET /api/auth/me with a Bearer
# token: token check plus one account lookup on the shared database
# connection) beside GET /healthz, same server, same wrk load.
source "$(dirname "$0")/lib.sh"

bench_prepare
bench_start_server

base="http://127.0.0.1:$SERVER_PORT"
answer=$(curl -sS --fail -X POST "$base/api/auth/register" -H 'Content-Type: application/json' \
  -d '{"username":"bench","email":"bench@example.com","password":"bench-password"}')
token=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" "$base/api/auth/me"

echo "wrk -t$BENCH_THREADS -c$BENCH_CONNECTIONS -d$BENCH_DURATION" >&2
echo "orventa GET /healthz:" >&2
healthz_rate=$(bench_wrk "$base/healthz")
echo "orventa GET /api/auth/me (Bearer):" >&2
me_rate=$(bench_wrk "$base/api/auth/me" -H "Authorization: Bearer $token")

bench_stop_server

printf 'auth     me %10.0f req/s   healthz %10.0f req/s   me/healthz %s\n' \
  "$me_rate" "$healthz_rate" "$(bench_ratio "$me_rate" "$healthz_rate")"
