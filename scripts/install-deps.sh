#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's archive (and npm for
# browser assets and browser tests). Safe to run repeatedly: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  libctemplate-dev libleveldb-dev libsnappy-dev libxapian-dev libargon2-dev
  duktape-dev libtinyxml2-dev libnghttp2-dev nlohmann-json3-dev zlib1g-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libsystemd-dev
  publicsuffix tzdata curl gzip openssl zip wrk hyperfine procps iproute2 nginx-light pebble faketime
  prometheus-node-exporter clang-16 libclang-rt-16-dev systemd-journal-remote
  nodejs chromium
)

# `--serve` (used by `make run`): skip what only tests and benchmarks use; the browser alone is
# well over 100 MB to fetch on a fresh machine.
TEST_ONLY=" chromium iproute2 nginx-light pebble wrk hyperfine prometheus-node-exporter clang-16 libclang-rt-16-dev zip systemd-journal-remote "
SERVE_ONLY=false
[ "${1:-}" = "--serve" ] && SERVE_ONLY=true

missing=()
for p in "${PACKAGES[@]}"; do
  $SERVE_ONLY && [[ "$TEST_ONLY" == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come with its own npm; Debian's npm package is only needed where none exists.
command -v npm >/dev/null 2>&1 || missing+=(npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# The shipper tests run syslog-ng as one more shipper. It is a system logger: where another
# one (rsyslog) is installed it is left alone and that test skips, rather than replacing it.
SYSLOG_NG=(syslog-ng-core syslog-ng-scl syslog-ng-mod-http)
if ! $SERVE_ONLY && ! dpkg-query -W -f='${Status}' rsyslog 2>/dev/null | grep -q "install ok installed"; then
  for p in "${SYSLOG_NG[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  # Packages that bring a service (nginx, syslog-ng) must not start it here: the tests start
  # their own copies. A policy of our own is put in place only where the machine has none.
  POLICY=/usr/sbin/policy-rc.d
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    trap '$SUDO rm -f "$POLICY"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A node_modules that is a symbolic link is shared with other checkouts: `npm ci` would empty
# the shared copy through the link, so it is left to the checkout that owns it.
# `--serve` takes only what the build embeds (browser assets, the style-sheet compiler); the
# test clients are development packages, installed when the tests need them.
if [ -f package-lock.json ] && [ ! -L node_modules ]; then
  need_ci=false
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    need_ci=true
  fi
  $SERVE_ONLY || [ -d node_modules/playwright-core ] || need_ci=true
  if $need_ci; then
    if $SERVE_ONLY; then
      npm ci --omit=dev --no-audit --no-fund --loglevel=error
    else
      npm ci --no-audit --no-fund --loglevel=error
    fi
  fi
fi
