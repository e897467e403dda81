#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  libboost1.81-dev
  zlib1g-dev
  nlohmann-json3-dev libsimdjson-dev
  libsqlite3-dev libsqlitecpp-dev
  libhiredis-dev redis-server
  libspdlog-dev libfmt-dev
  libssl-dev libsodium-dev
  python3 libsecret-1-dev gnome-keyring dbus python3-nacl
  # Test oracle for the feature statistics. (python3-xgboost cannot come:
  # its python3-scipy needs python3-pythran, which needs libboost1.74-dev,
  # and that conflicts with libboost1.81-dev.)
  python3-pandas
  libxgboost-dev
  libeigen3-dev libnlopt-cxx-dev
  libpcre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The dashboard's browser test: headless Chromium driven by playwright-core.
  chromium
)
# Node and npm for the browser test's driver, from Debian unless a node is
# already there (a node from elsewhere carries its own npm and conflicts with
# Debian's npm package).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A package missing from the lists means they are stale or were never fetched.
  if ! apt-get install -y --no-install-recommends -s "${missing[@]}" >/dev/null 2>&1; then
    $SUDO apt-get update -qq
  fi
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser test's node modules, exactly as locked. playwright-core never
# downloads a browser of its own: the test drives Debian's chromium.
BROWSER_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ -f "$BROWSER_DIR/package-lock.json" ]; then
  if [ ! -f "$BROWSER_DIR/node_modules/.package-lock.json" ] ||
     [ "$BROWSER_DIR/package-lock.json" -nt "$BROWSER_DIR/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in tests/browser"
    (cd "$BROWSER_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
