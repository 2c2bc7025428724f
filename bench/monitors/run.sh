#!/usr/bin/env bash
# Cron heartbeat figures, each next to a baseline measured in the same run:
#  - check-ins/s over one keep-alive connection (curl fetching N heartbeat URLs in a row),
#    next to the raw insert of the same row into the same database by the sqlite3 shell
#    (same pragmas as the server's connection, one autocommit insert per row);
#  - render time of the /crons list with 1,000 jobs of 100 check-ins each, next to the
#    open /health answer.
#  - the first ratio again, measured in alternating rounds against a prepared-statement insert
#    (heartbeat_ratio.py, one kept-alive connection for every round).
#  - the round trip's floor: nginx answering `return 200` to the same client (when installed).
#  - check-ins under wrk: one connection (a leaner client than curl) and eight at once.
# Usage: bench/monitors/run.sh [path/to/quillmere]   (needs curl, sqlite3, python3; wrk, nginx optional)
#   N=3000 check-ins per figure, ROUNDS=6, DUR=3 (wrk seconds), SKIP_LIST=1 skips the list page.
set -euo pipefail
[ -n "${TRACE:-}" ] && set -x
BIN=$(realpath "${1:-build/quillmere}")
here=$(dirname "$(realpath "$0")")
N=${N:-3000}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${KEEP:-}" ] && cp "$work/server.log" /tmp/i12-bench-server.log; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
# Requests/s of one curl process fetching URL N times in a row on one kept-alive connection.
curl_rate() {
  printf 'url = "%s"\noutput = "/dev/null"\n' $(for _ in $(seq 1 "$N"); do echo "$1"; done) >urls.cfg
  local t0 t1
  t0=$(ns); curl -s -K urls.cfg; t1=$(ns)
  awk "BEGIN{printf \"%.0f\", $N / (($t1 - $t0) / 1e9)}"
}

port=$(free_port)
cd "$work"
PORT=$port "$BIN" >server.log 2>&1 &
until curl -fs "http://127.0.0.1:$port/static/robots.txt" >/dev/null 2>&1; do sleep 0.01; done
source "$here/../setup_server.sh"
qm_setup "$port" server.log pw-for-bench
auth=(-u admin@example.com:pw-for-bench)
curl -s -o /dev/null "${auth[@]}" -X POST "http://127.0.0.1:$port/api_keys/create"
db=qm-data/db.db
key=$(sqlite3 "$db" 'select key from api_keys limit 1')
[ -n "$key" ] || { echo "no API key"; exit 1; }

# Heartbeats: one curl process, N requests on one kept-alive connection.
url="http://127.0.0.1:$port/p/$key/bench-job?state=complete"
http_rate=$(curl_rate "$url")
stored=$(sqlite3 "$db" "select count(*) from cron_logs where job_name='bench-job'")

# Raw inserts of the same row into the same database.
{
  echo "PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;"
  for _ in $(seq 1 "$N"); do
    echo "INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent) VALUES (strftime('%Y-%m-%d %H:%M:%f+00:00','now'), strftime('%Y-%m-%d %H:%M:%f+00:00','now'), 'raw-job', 'complete', CAST(strftime('%s','now') AS INTEGER), '127.0.0.1', 'curl/7.88.1');"
  done
} >raw.sql
t0=$(ns); sqlite3 "$db" <raw.sql >/dev/null; t1=$(ns)
raw_rate=$(awk "BEGIN{printf \"%.0f\", $N / (($t1 - $t0) / 1e9)}")
# The same connection pattern on the open /health route, for the HTTP stack's own share.
health_rate=$(curl_rate "http://127.0.0.1:$port/health")
echo "/health over keep-alive: $health_rate/s"
# The round trip's floor: nginx answering `return 200` over the same kind of connection. A
# client that waits for each answer cannot go faster than this, whatever the server does.
if [ -x /usr/sbin/nginx ]; then
  nport=$(free_port)
  mkdir -p nginx/logs
  printf 'worker_processes 1; pid %s/nginx/nginx.pid; error_log %s/nginx/logs/error.log; daemon off;\nevents { worker_connections 64; }\nhttp { access_log off; server { listen 127.0.0.1:%s; location / { return 200 "ok\\n"; } } }\n' "$work" "$work" "$nport" >nginx/nginx.conf
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  for _ in $(seq 1 500); do curl -fs "http://127.0.0.1:$nport/" >/dev/null 2>&1 && break; sleep 0.01; done
  if curl -fs "http://127.0.0.1:$nport/" >/dev/null 2>&1; then
    us() { awk "BEGIN{printf \"%.0f\", 1e6 / $1}"; }
    echo "round-trip floor (nginx return 200, same client): $(us "$(curl_rate "http://127.0.0.1:$nport/")") us a request; a check-in takes $(us "$http_rate") us, a raw insert $(us "$raw_rate") us"
  else
    echo "nginx did not start (nginx/logs/error.log); no round-trip floor"
  fi
  kill %?nginx 2>/dev/null || true
fi
echo "heartbeats over keep-alive: $http_rate/s ($stored stored); raw insert of the same row: $raw_rate/s; ratio $(awk "BEGIN{printf \"%.2f\", $http_rate / $raw_rate}")"

# The same ratio with both sides in alternating rounds (load drift touches both alike) and a
# raw insert through a prepared statement (no SQL parsing per row): the stricter baseline.
python3 "$here/heartbeat_ratio.py" "$port" "$key" "$db" "$N" "${ROUNDS:-6}"

# Several kept-alive connections at once (wrk), as many machines checking in together; and
# wrk on one connection, a client much leaner than curl.
if command -v wrk >/dev/null; then
  one_rate=$(wrk -t1 -c1 -d"${DUR:-3}s" "http://127.0.0.1:$port/p/$key/wrk-job?state=complete" | awk '/Requests\/sec/{printf "%.0f", $2}')
  echo "heartbeats under wrk -t1 -c1: $one_rate/s; ratio to raw insert $(awk "BEGIN{printf \"%.2f\", $one_rate / $raw_rate}")"
  before=$(sqlite3 "$db" "select count(*) from cron_logs")
  wrk_rate=$(wrk -t2 -c8 -d"${DUR:-3}s" "http://127.0.0.1:$port/p/$key/wrk-job?state=complete" | awk '/Requests\/sec/{printf "%.0f", $2}')
  after=$(sqlite3 "$db" "select count(*) from cron_logs")
  echo "heartbeats under wrk -t2 -c8: $wrk_rate/s ($((after - before)) stored); ratio to raw insert $(awk "BEGIN{printf \"%.2f\", $wrk_rate / $raw_rate}")"
fi

[ -n "${SKIP_LIST:-}" ] && exit 0
# 1,000 jobs x 100 check-ins, then the list page.
sqlite3 "$db" >/dev/null "PRAGMA busy_timeout=5000; DELETE FROM cron_logs;
WITH RECURSIVE j(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM j WHERE n < 1000),
c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 100)
INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent)
SELECT datetime('now'), datetime('now'), 'job-' || n, 'complete', CAST(strftime('%s','now') AS INTEGER) - (k - 1) * 300, '127.0.0.1', 'bench'
FROM j, c;"
page=()
for _ in 1 2 3 4 5; do page+=("$(curl -s -m 60 -o /dev/null -w '%{time_total}' "${auth[@]}" "http://127.0.0.1:$port/crons")"); done
health=()
for _ in 1 2 3 4 5; do health+=("$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" "http://127.0.0.1:$port/website_monitors")"); done
pm=$(printf '%s\n' "${page[@]}" | median); hm=$(printf '%s\n' "${health[@]}" | median)
rows=$(curl -s "${auth[@]}" "http://127.0.0.1:$port/crons" | grep -c 'class="cron-job-row"' || true)
echo "/crons with 1000 jobs x 100 check-ins ($rows rows): median $(awk "BEGIN{print $pm*1000}") ms (an empty authenticated page, /website_monitors: $(awk "BEGIN{print $hm*1000}") ms)"
