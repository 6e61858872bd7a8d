#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: once normally,
# the Windows build under Wine, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for a bounded time, and the Debian
# package, installed and removed again (CI runs as root on a machine of its
# own; ULVEXOCR_SKIP_PACKAGE_TEST=1 skips that part elsewhere).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ulvexocr_install_missing_packages
ulvexocr_fetch_paddle_files

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --label-exclude display
# ctest keeps the output of passing tests only in its log; the load figures belong in ours.
grep -h -e '^service load:' -e '^SIGTERM ' build/Testing/Temporary/LastTest.log || true
# The screen capture on a real X server; -a picks a free display number.
xvfb-run -a ctest --test-dir build --output-on-failure --label-regex display

echo "== nginx in front of two services, one killed mid-batch"
scripts/nginx_failover_test.sh build

echo "== Windows build: its tests and the command under Wine, against this build's servers; its window"
scripts/windows_test.sh build build-windows
scripts/window_test_wine.sh build-windows build

echo "== sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DULVEXOCR_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --label-exclude display

echo "== fuzzers"
cmake -S . -B build-fuzz -DULVEXOCR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure

echo "== Debian package"
if [[ -n "${ULVEXOCR_SKIP_PACKAGE_TEST:-}" ]]; then
  echo "skipped: ULVEXOCR_SKIP_PACKAGE_TEST is set"
else
  scripts/package_test.sh
fi
