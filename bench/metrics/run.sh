#!/usr/bin/env bash
# Metrics figures against Debian's prometheus-node-exporter on a free loopback port.
# Usage: bench/metrics/run.sh [build dir]      (SCRAPES=20 by default)
set -euo pipefail
BUILD=$(realpath "${1:-build}")
ninja -C "$BUILD" qm_bench_metrics >/dev/null
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
  --collector.textfile.directory="$work" >"$work/exporter.log" 2>&1 &
pid=$!
until curl -fs -o /dev/null "http://127.0.0.1:$port/metrics"; do sleep 0.05; done
"$BUILD/bench/metrics/qm_bench_metrics" "http://127.0.0.1:$port/metrics" "${SCRAPES:-20}"
