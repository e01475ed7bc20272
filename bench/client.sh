#!/usr/bin/env bash
# Bytes of a first load of the web client in Debian's chromium (empty
# cache), headers and bodies as they cross the wire: compressed as the
# browser asks, against the same load with "Accept-Encoding: identity".
# Two first loads: a visitor's (the sign-in page) and a signed-in user's
# (the notes list).
# BENCH_CLIENT_BASELINE_BIN names the binary of an earlier build: its
# uncompressed first loads are then printed too, as the bytes a browser
# moved before, with the ratio of today's compressed loads to them.
source "$(dirname "$0")/lib.sh"

HERE=$(cd "$(dirname "$0")" && pwd)

bench_prepare
[ -x "$BENCH_ROOT/web/node_modules/.bin/vite" ] || { bench_log "web/node_modules is missing (make build)"; exit 1; }

field() { python3 -c 'import json, sys; d = json.load(sys.stdin); print(d[sys.argv[1]][sys.argv[2]])' "$1" "$2"; }

NOW=$(ORVENTA_BIN="$BENCH_BIN" node "$HERE/client_bytes.mjs")
BASE=""
if [ -n "${BENCH_CLIENT_BASELINE_BIN:-}" ]; then
  BASE=$(ORVENTA_BIN="$BENCH_CLIENT_BASELINE_BIN" node "$HERE/client_bytes.mjs")
fi

for load in visitor signed-in; do
  plain=$(field "$load" identity <<<"$NOW")
  packed=$(field "$load" browser <<<"$NOW")
  asked=$(field "$load" browserAcceptEncoding <<<"$NOW")
  gz=$(field "$load" gzip <<<"$NOW")
  printf '%-44s %8s B uncompressed, %8s B as the browser asks (%s)   ratio %s\n' "first load, $load" "$plain" \
    "$packed" "$asked" "$(bench_ratio "$plain" "$packed")"
  printf '%-44s %8s B with gzip alone                          ratio %s\n' "" "$gz" "$(bench_ratio "$plain" "$gz")"
  bench_row "client first load ($load), uncompressed / compressed" "$(bench_ratio "$plain" "$packed")x" ">= 3x"
  if [ -n "$BASE" ]; then
    before=$(field "$load" identity <<<"$BASE")
    printf '%-44s %8s B uncompressed from the earlier build     ratio %s\n' "" "$before" \
      "$(bench_ratio "$before" "$packed")"
    bench_row "client first load ($load), earlier build uncompressed / now" "$(bench_ratio "$before" "$packed")x" ">= 3x"
  fi
done
