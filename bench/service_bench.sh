#!/usr/bin/env bash
# Builds the service and its benchmark in a Release build and prints the
# service's latency next to the tesseract command's, and its throughput with
# one and two clients. Usage: bench/service_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target ulvexocr-service service_bench -j"$(nproc)" > /dev/null
echo "$(nproc) cores; $(tesseract --version 2>&1 | head -1)"
"$build/bin/service_bench" "$build/bin/ulvexocr-service" tests/data/phototest.tif
