#!/usr/bin/env bash
# Search figures: a store of LINES realistic lines spread over SPAN_DAYS days; full-text
# searches (common term, rare term, phrase, prefix; over 48 h and over everything) and the
# newest-100 query, measured through HTTP (/search/_results, authenticated) and, in the same
# run, straight against SQLite; p50/p95 of both and their ratio; then the live tail poll of
# 500 new lines.
# Usage: bench/search/run.sh [path/to/quillmere]    (LINES=1000000 SPAN_DAYS=30 by default)
set -euo pipefail
BIN=$(realpath "${1:-build/quillmere}")
LINES=${LINES:-1000000}
SPAN_DAYS=${SPAN_DAYS:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

g++ -O2 -std=c++20 -Wall -Wextra -o "$work/search_bench" "$here/search_bench.cc" -lsqlite3 -lcurl

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
base="http://127.0.0.1:$port"
user=admin@example.com
pw=pw-for-search-bench
start() {
  (cd "$work" && PORT=$port exec "$BIN" >>server.log 2>&1) &
  pid=$!
  until curl -fs "$base/static/robots.txt" >/dev/null 2>&1; do sleep 0.05; done
}
stop() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }

start
source "$(dirname "$(realpath "$0")")/../setup_server.sh"
qm_setup "$port" "$work/server.log" "$pw"
token=$(curl -fs -u "$user:$pw" "$base/sources/new" | grep -o 'name="token" value="[A-Za-z]*"' | sed 's/.*value="//;s/"$//')
curl -fs -o /dev/null -u "$user:$pw" -d "name=bench&token=$token&retention_days=90" "$base/sources/create"
curl -fs -o /dev/null --data-binary 'first line' "$base/api/v1/ingest_logs/$token"
until [ "$(curl -fs -u "$user:$pw" "$base/api/v1/logs/$token")" != "null" ]; do sleep 0.2; done
stop

store="$work/qm-data/$token/logs.db"
"$work/search_bench" fill "$store" "$LINES" "$SPAN_DAYS"
echo "store: $(du -h "$store" | cut -f1), $LINES lines over $SPAN_DAYS days; $(nproc) cores"
start
"$work/search_bench" run "$base" "$user" "$pw" "$token" "$store"
