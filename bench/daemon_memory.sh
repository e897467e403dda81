#!/usr/bin/env bash
# Peak resident memory (VmHWM) of the daemon, idle and during the paper-mode
# end-to-end scenario. Use a release build for meaningful figures:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench orvane orvane_tests_e2e
#   bench/daemon_memory.sh build-bench
set -euo pipefail
BUILD_DIR="${1:-build-bench}"
BIN="$BUILD_DIR/bin"
AGENT_DIR="$(mktemp -d)"
trap 'rm -rf "$AGENT_DIR"' EXIT

# Idle: no model key (the session waits and retries), every outside address on
# a loopback port where nothing listens, so the figure is the daemon itself.
ORVANE_AGENT_DIR="$AGENT_DIR" ORVANE_TRADE_MODE=paper ANTHROPIC_API_KEY= \
BINANCE_API_URL=http://127.0.0.1:9 BINANCE_WS_URL=ws://127.0.0.1:9 \
COINBASE_WS_URL=ws://127.0.0.1:9 REDIS_ENABLED=false ORVANE_RESTART_DELAY_S=5 \
  "$BIN/orvane" >/dev/null 2>&1 &
PID=$!
sleep "${IDLE_SECONDS:-20}"
echo "idle (${IDLE_SECONDS:-20} s): $(grep VmHWM /proc/$PID/status)"
# Where it goes: anonymous (heap, stacks, relocated data) against pages of
# mapped files (the binary and shared libraries, as far as they were touched).
grep -E 'RssAnon|RssFile' /proc/$PID/status | sed 's/^/  /'
echo "  shared objects mapped: $(awk '$6 ~ /\.so/ {print $6}' /proc/$PID/maps | sort -u | wc -l)"
kill -TERM "$PID"
wait "$PID" || true

# During the end-to-end scenario (the test prints the daemon's peak).
"$BIN/orvane_tests_e2e" 2>&1 | grep '\[e2e memory\]' | sed 's/^\[e2e memory\] /e2e scenario: /'
