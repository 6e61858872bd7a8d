#!/usr/bin/env bash
# Builds the word-spacing benchmark in a Release build and compares three ways
# of keeping the blanks between English words in the PP-OCR engine's readings.
# Usage: bench/word_spacing.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target word_spacing -j"$(nproc)" > /dev/null
QT_QPA_PLATFORM=offscreen OMP_THREAD_LIMIT=1 "$build/bin/word_spacing" "$build/share/ulvexocr/models" \
  "$build/lib/ulvexocr/libonnxruntime.so.1" tests/data
