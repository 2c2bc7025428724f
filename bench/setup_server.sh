# Sourced by the bench scripts: first-run setup of a fresh server, as the person at its
# terminal does it. The server prints a one-time setup code on stdout; both setup forms carry it
# (a build from before the setup code prints none: the forms then go without it).
#   qm_setup PORT LOGFILE PASSWORD   (LOGFILE: where the server's stdout and stderr go)
qm_setup() {
  local port=$1 log=$2 password=$3 code=""
  for _ in $(seq 1 100); do
    code=$(sed -n 's/^Setup code: \([^ ]*\).*/\1/p' "$log" | tail -n 1)
    [ -n "$code" ] && break
    sleep 0.02
  done
  curl -fs -o /dev/null --data-urlencode "setup_code=$code" -d 'host=logs.example.com&email=admin%40example.com' \
    "http://127.0.0.1:$port/setup"
  curl -s -o /dev/null --data-urlencode "setup_code=$code" --data-urlencode "password=$password" \
    --data-urlencode "password_confirm=$password" "http://127.0.0.1:$port/password_reset"
}
