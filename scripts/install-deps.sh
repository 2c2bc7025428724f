#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's archive (and npm for
# browser assets and browser tests). Safe to run repeatedly: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  libctemplate-dev libleveldb-dev libsnappy-dev libxapian-dev libargon2-dev
  duktape-dev libtinyxml2-dev libnghttp2-dev nlohmann-json3-dev zlib1g-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  publicsuffix curl gzip openssl wrk hyperfine procps nginx-light pebble faketime
  nodejs chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come with its own npm; Debian's npm package is only needed where none exists.
command -v npm >/dev/null 2>&1 || missing+=(npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
