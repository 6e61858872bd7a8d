#!/usr/bin/env bash
# Installs what is missing, builds in Release and opens the window. With no
# ULVEXOCR_SERVICE_URL and nothing answering at the default address, the
# window starts the local recognition service (built beside it) on its first
# recognition and stops it when it closes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Before anything slow: without a display the window can't open.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window can't open." >&2
  echo "run.sh: run it from a desktop session, or over 'ssh -X'." >&2
  exit 1
fi

source scripts/deps.sh
ulvexocr_install_missing_packages
ulvexocr_fetch_paddle_files ||
  echo "run.sh: without the PP-OCR models and ONNX Runtime the service recognises with Tesseract" >&2

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build-release -j"$(nproc)" --target ulvexocr-demo ulvexocr-service

if [[ -n "${ULVEXOCR_SERVICE_URL:-}" ]]; then
  echo "run.sh: using the service at $ULVEXOCR_SERVICE_URL"
fi
exec build-release/bin/ulvexocr-demo
