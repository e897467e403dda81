#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Folders depend on each other one way: fail before a long build when not.
python3 scripts/check-layers.py

BUILD_DIR="${ORVANE_TEST_BUILD_DIR:-build-test}"
JOBS="${ORVANE_JOBS:-$(nproc)}"

# -O1, the level the sanitizers are documented for: under them -O2 costs a
# third to a half more compile time for no extra finding (tests/CMakeLists.txt
# lowers the test code further, to -O0). Line tables only (-g1): reports keep
# their file:line, and the build is about a fifth quicker than with full
# debug information.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 300
