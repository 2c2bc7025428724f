#!/usr/bin/env bash
# Home overview server time: 50 sources, 1,000 cron jobs, 200 website monitors and 100 hosts,
# the overview built afresh on every request (QM_TEST_OVERVIEW_MAX_AGE_MS=0), against /health
# in the same run. Usage: bench/home/run.sh [path/to/quillmere]   (N=200 requests each)
set -euo pipefail
BIN=$(realpath "${1:-build/quillmere}")
N=${N:-200}
here=$(dirname "$(realpath "$0")")
source "$here/../setup_server.sh"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
pw=pw-for-home-bench
(cd "$work" && PORT=$port QM_TEST_OVERVIEW_MAX_AGE_MS=0 exec "$BIN" >server.log 2>&1) &
pid=$!
until curl -fs "$base/static/robots.txt" >/dev/null 2>&1; do sleep 0.05; done
qm_setup "$port" "$work/server.log" "$pw"
auth=(-u "admin@example.com:$pw")
for i in $(seq 1 50); do
  token=$(curl -fs "${auth[@]}" "$base/sources/new" | grep -o 'name="token" value="[A-Za-z]*"' | sed 's/.*value="//;s/"$//')
  curl -fs -o /dev/null "${auth[@]}" -d "name=source-$i&token=$token&retention_days=30" "$base/sources/create"
  curl -fs -o /dev/null --data-binary "line of source $i" "$base/api/v1/ingest_logs/$token"
done
db="$work/qm-data/db.db"
python3 - "$db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10)
now = int(time.time())
ts = lambda t: time.strftime('%Y-%m-%d %H:%M:%S+00:00', time.gmtime(t))
rows = []
for j in range(1000):          # 1,000 jobs, 20 check-ins each, one in ten late
    late = 7200 if j % 10 == 0 else 0
    for k in range(20):
        t = now - late - (20 - k) * 300
        rows.append((ts(t), ts(t), f'job-{j}', 'complete', t, '127.0.0.1', 'curl'))
db.executemany('INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, ip, user_agent) VALUES (?,?,?,?,?,?,?)', rows)
for m in range(1, 201):        # 200 monitors with 50 results each, one in twenty down
    db.execute('INSERT INTO website_monitors (created_at, updated_at, name, url) VALUES (?,?,?,?)', (ts(now), ts(now), f'site-{m}', f'http://site-{m}.example/'))
    mid = db.execute('select last_insert_rowid()').fetchone()[0]
    err = 'connection refused' if m % 20 == 0 else ''
    db.executemany('INSERT INTO website_monitor_logs (created_at, updated_at, website_monitor_id, status_code, error) VALUES (?,?,?,?,?)',
                   [(ts(now - k * 60), ts(now - k * 60), mid, 0 if err else 200, err) for k in range(50)])
for h in range(100):           # 100 hosts, five silent
    seen = now - (86400 if h % 20 == 0 else 10)
    db.execute('INSERT INTO hosts (host_id, hostname, first_seen, last_seen, max_checkin, is_active) VALUES (?,?,?,?,?,1)',
               (f'h{h}', f'host-{h}', ts(now - 86400), ts(seen), 600 * 10**9))
db.commit()
PY
curl -fs "${auth[@]}" -o /dev/null "$base/_overview"
time_many() {  # PATH -> p50 and p95 in ms of N requests on one kept-alive connection
  python3 - "$port" "$pw" "$1" "$N" <<'PY'
import base64, http.client, sys, time
port, pw, path, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
auth = 'Basic ' + base64.b64encode(f'admin@example.com:{pw}'.encode()).decode()
c = http.client.HTTPConnection('127.0.0.1', port)
t = []
for _ in range(n):
    t0 = time.perf_counter()
    c.request('GET', path, headers={'Authorization': auth})
    c.getresponse().read()
    t.append((time.perf_counter() - t0) * 1000)
t.sort()
print(f'p50 {t[len(t)//2]:.2f} ms, p95 {t[int(len(t)*0.95)]:.2f} ms')
PY
}
echo "/health:            $(time_many /health)"
echo "/_overview (fresh): $(time_many /_overview)"
problems=$(curl -fs "${auth[@]}" "$base/_overview" | grep -o 'class="overview-problem"' | wc -l)
echo "problems listed: $problems (want 100 late jobs + 10 websites + 5 hosts = 115)"
