#!/usr/bin/env bash
# Single-line endpoint (POST /api/v1/log/<token>) requests/s, a baseline build against this
# one in the same run, in alternating rounds (the machine is noisy):
#  - 64 concurrent connections (wrk -t2 -c64): concurrent lines share one synced append;
#  - one sequential connection (wrk -t1 -c1): every request pays its own sync.
# Usage: bench/single_line/run.sh BASELINE_BINARY [NEW_BINARY (default build/quillmere)]
#   DUR=5 seconds per wrk run, ROUNDS=3.  Needs curl and wrk.
set -euo pipefail
BASE=$(realpath "$1")
NEW=$(realpath "${2:-build/quillmere}")
here=$(dirname "$(realpath "$0")")
source "$here/../setup_server.sh"
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
work=$(mktemp -d)
# The servers start inside process substitutions, so they are not jobs of this shell: each
# leaves its pid in its directory for the clean-up.
trap 'for f in "$work"/*/pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "2026-12-18T04:05:06Z host=web-3 level=info msg=\"GET /api/items 200\" duration_ms=12 request_id=8f2c"
LUA

# Starts BINARY in DIR, completes setup, creates a source; prints "PORT TOKEN".
serve() {
  local bin=$1 dir=$2 port pw=pw-for-bench token
  mkdir -p "$dir"
  port=$(free_port)
  (cd "$dir" && PORT=$port exec "$bin" >server.log 2>&1) &
  echo $! >"$dir/pid"
  until curl -fs "http://127.0.0.1:$port/static/robots.txt" >/dev/null 2>&1; do sleep 0.02; done
  qm_setup "$port" "$dir/server.log" "$pw"
  token=$(curl -fs -u "admin@example.com:$pw" "http://127.0.0.1:$port/sources/new" |
          grep -o 'name="token" value="[A-Za-z]*"' | sed 's/.*value="//;s/"$//')
  curl -fs -o /dev/null -u "admin@example.com:$pw" -d "name=bench&token=$token&retention_days=90" \
    "http://127.0.0.1:$port/sources/create"
  echo "$port $token"
}
rate() {  # PORT TOKEN THREADS CONNECTIONS
  wrk -t"$3" -c"$4" -d"${DUR}s" -s "$work/post.lua" "http://127.0.0.1:$1/api/v1/log/$2" |
    awk '/Requests\/sec/{print $2}'
}

read -r base_port base_token < <(serve "$BASE" "$work/base")
read -r new_port new_token < <(serve "$NEW" "$work/new")
declare -a b64 n64 b1 n1
for r in $(seq 1 "$ROUNDS"); do
  b64+=("$(rate "$base_port" "$base_token" 2 64)"); n64+=("$(rate "$new_port" "$new_token" 2 64)")
  b1+=("$(rate "$base_port" "$base_token" 1 1)"); n1+=("$(rate "$new_port" "$new_token" 1 1)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
mb64=$(median "${b64[@]}"); mn64=$(median "${n64[@]}"); mb1=$(median "${b1[@]}"); mn1=$(median "${n1[@]}")
echo "64 connections: baseline ${mb64} req/s, this build ${mn64} req/s, ratio $(awk "BEGIN{printf \"%.2f\", $mn64/$mb64}")  (rounds: ${b64[*]} | ${n64[*]})"
echo "1 connection:   baseline ${mb1} req/s, this build ${mn1} req/s, ratio $(awk "BEGIN{printf \"%.2f\", $mn1/$mb1}")  (rounds: ${b1[*]} | ${n1[*]})"
