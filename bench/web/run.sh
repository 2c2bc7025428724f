#!/usr/bin/env bash
# Web front figures, each next to a baseline measured in the same run:
#  - start-up time (spawn → first answer) and idle RSS of the server;
#  - latency of an authenticated page, first request and repeated ones;
#  - requests/s of /health under wrk, next to nginx answering "return 200" on the same machine.
# Usage: bench/web/run.sh [path/to/quillmere]   (needs wrk and nginx: apt-get install wrk nginx-light)
set -euo pipefail
BIN=$(realpath "${1:-build/quillmere}")
DUR=${DUR:-5}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms() { date +%s%N; }

port=$(free_port)
cd "$work"
t0=$(ms)
PORT=$port "$BIN" >server.log 2>&1 &
pid=$!
until curl -fs "http://127.0.0.1:$port/static/robots.txt" >/dev/null 2>&1; do sleep 0.005; done
t1=$(ms)
echo "start-up to first answer: $(( (t1 - t0) / 1000000 )) ms"
sleep 1
echo "idle RSS (fresh): $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status)"

source "$(dirname "$(realpath "$0")")/../setup_server.sh"
qm_setup "$port" server.log pw-for-bench
auth=(-u admin@example.com:pw-for-bench)
first=$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" "http://127.0.0.1:$port/settings")
rep=()
for i in $(seq 1 20); do rep+=("$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" "http://127.0.0.1:$port/settings")"); done
median=$(printf '%s\n' "${rep[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
open=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/health")
echo "authenticated page /settings: first $(awk "BEGIN{print $first*1000}") ms, repeated median $(awk "BEGIN{print $median*1000}") ms (open /health: $(awk "BEGIN{print $open*1000}") ms)"
echo "idle RSS (after setup and logins): $(awk '/VmRSS/{print $2, $3}' /proc/$pid/status)"

ours=$(wrk -t2 -c50 -d"${DUR}s" "http://127.0.0.1:$port/health" | awk '/Requests\/sec/{print $2}')
echo "/health under wrk -t2 -c50: $ours req/s"

if command -v nginx >/dev/null; then
  nport=$(free_port)
  mkdir -p nginx/logs
  cat >nginx/nginx.conf <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http { access_log off; server { listen 127.0.0.1:$nport; location / { return 200 "ok\n"; } } }
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  until curl -fs "http://127.0.0.1:$nport/" >/dev/null 2>&1; do sleep 0.01; done
  base=$(wrk -t2 -c50 -d"${DUR}s" "http://127.0.0.1:$nport/" | awk '/Requests\/sec/{print $2}')
  echo "baseline nginx 'return 200' under the same load: $base req/s"
  echo "ratio /health : nginx = $(awk "BEGIN{printf \"%.2f\", $ours/$base}")"
else
  echo "nginx not installed: no baseline (apt-get install nginx-light)"
fi
kill -TERM $pid; wait $pid || true
