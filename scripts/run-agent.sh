#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# agent in the foreground in PAPER mode (simulated orders, real market data).
# Going live: see README ("Live trading").
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD_DIR="${ORVANE_BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)" --target orvane

export ORVANE_TRADE_MODE="${ORVANE_TRADE_MODE:-paper}"
# One directory per trading mode: paper trades must never feed a live agent's
# journal, memory and sizing (the agent refuses a directory of another mode).
case "${ORVANE_TRADE_MODE,,}" in
  live) default_dir="$HOME/.orvane" ;;
  *) default_dir="$HOME/.orvane-${ORVANE_TRADE_MODE,,}" ;;
esac
export ORVANE_AGENT_DIR="${ORVANE_AGENT_DIR:-$default_dir}"
mkdir -p "$ORVANE_AGENT_DIR"
echo "Agent directory: $ORVANE_AGENT_DIR (trade mode: $ORVANE_TRADE_MODE)"
exec "$BUILD_DIR/bin/orvane" run
