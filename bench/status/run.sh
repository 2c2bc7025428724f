#!/usr/bin/env bash
# Public status page request rate: 20 website monitors (90 days of roll-ups, a day of
# results each minute) and 10 cron jobs on the page, `wrk -c64` on /status against /health in
# the same run. The page comes from its cache (rebuilt at most every 10 s), as in production.
# Usage: bench/status/run.sh [path/to/quillmere]   (D=10 seconds per run, C=64 connections)
set -euo pipefail
BIN=$(realpath "${1:-build/quillmere}")
D=${D:-10}
C=${C:-64}
here=$(dirname "$(realpath "$0")")
source "$here/../setup_server.sh"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
pw=pw-for-status-bench
(cd "$work" && PORT=$port exec "$BIN" >server.log 2>&1) &
pid=$!
until curl -fs "$base/static/robots.txt" >/dev/null 2>&1; do sleep 0.05; done
qm_setup "$port" "$work/server.log" "$pw"
auth=(-u "admin@example.com:$pw")
db="$work/qm-data/db.db"
python3 - "$db" <<'PY'
import sqlite3, sys, time, datetime
db = sqlite3.connect(sys.argv[1], timeout=10)
now = int(time.time())
ts = lambda t: time.strftime('%Y-%m-%d %H:%M:%S+00:00', time.gmtime(t))
day = lambda t: time.strftime('%Y-%m-%d', time.gmtime(t))
for m in range(1, 21):
    db.execute('INSERT INTO website_monitors (created_at, updated_at, name, url, last_check) VALUES (?,?,?,?,?)',
               (ts(now), ts(now), f'site-{m}', f'http://site-{m}.example/', now + 86400))
    mid = db.execute('select last_insert_rowid()').fetchone()[0]
    db.executemany('INSERT INTO website_monitor_logs (created_at, updated_at, website_monitor_id, status_code, error, response_time) VALUES (?,?,?,?,?,?)',
                   [(ts(now - k * 60), ts(now - k * 60), mid, 500 if k % 97 == 0 else 200, '', (40 + k % 30) * 10**6) for k in range(1440)])
    db.executemany('INSERT INTO status_days (kind, item_key, day, checks, failures, mean_ms, p95_ms) VALUES (?,?,?,?,?,?,?)',
                   [('website', str(mid), day(now - d * 86400), 1440, d % 3, 55.0, 80.0) for d in range(1, 400)])
for j in range(10):
    db.executemany('INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent) VALUES (?,?,?,?,?,?,?)',
                   [(ts(now - k * 3600), ts(now - k * 3600), f'job-{j}', 'complete', now - k * 3600, '', '') for k in range(48)])
    db.executemany('INSERT INTO status_days (kind, item_key, day, checks, failures, mean_ms, p95_ms) VALUES (?,?,?,?,?,?,?)',
                   [('cron', f'job-{j}', day(now - d * 86400), 24, 0, 0, 0) for d in range(1, 400)])
db.commit()
PY
items=()
for m in $(seq 1 20); do items+=(--data-urlencode "item=website:$m"); done
for j in $(seq 0 9); do items+=(--data-urlencode "item=cron:job-$j"); done
curl -fs -o /dev/null "${auth[@]}" --data-urlencode "title=Bench status" "${items[@]}" "$base/status_page"
listed=$(curl -fs "$base/status" | grep -o 'class="status-item ' | wc -l)
echo "items on /status: $listed (want 30); page bytes: $(curl -fs "$base/status" | wc -c)"
rate() {  # PATH [wrk options] -> requests/s under wrk
  local path=$1
  shift
  wrk -t2 -c"$C" -d"${D}s" "$@" "$base$path" | awk '/Requests\/sec/ {print $2}'
}
health=$(rate /health)
status=$(rate /status)
status_gz=$(rate /status -H 'Accept-Encoding: gzip')
badge=$(rate /badge/1.svg)
echo "/health:       $health req/s"
echo "/status:       $status req/s"
echo "/status gzip:  $status_gz req/s ($(curl -fs -H 'Accept-Encoding: gzip' "$base/status" | wc -c) bytes)"
echo "/badge/1.svg:  $badge req/s"
python3 -c "print(f'/status / /health = {float(\"$status\") / float(\"$health\"):.2f} (goal >= 0.5)')"
