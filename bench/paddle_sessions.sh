#!/usr/bin/env bash
# Builds the PP-OCR session benchmark in a Release build and runs it on the
# real photos and a scanned page: one set of model sessions shared by two
# engine threads against a set per thread. Usage:
# bench/paddle_sessions.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target paddle_sessions -j"$(nproc)" > /dev/null
"$build/bin/paddle_sessions" "$build/share/ulvexocr/models" "$build/lib/ulvexocr/libonnxruntime.so.1" "${2:-3}" \
  tests/data/phototest.tif tests/data/photos/*
