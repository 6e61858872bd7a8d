#!/usr/bin/env bash
# Usage: scripts/build-windows.sh [BUILD_DIR] [CMAKE_ARGS...]
# Installs what is missing and cross-compiles the Windows programs with
# MinGW-w64 into BUILD_DIR/bin/ (default build-windows/), with their tests,
# then packs BUILD_DIR/ulvexocr-windows-<version>.zip with ONNX Runtime's DLL
# and the PP-OCR models, which it fetches first (scripts/deps.sh). The
# programs themselves need no DLLs beyond Windows' own. Further arguments go to CMake, such as
# -DCMAKE_CXX_COMPILER_LAUNCHER=ccache or -DBUILD_TESTING=OFF.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ulvexocr_install_missing_packages
ulvexocr_fetch_paddle_files

build_dir=${1:-build-windows}
shift || true
toolchain=()
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  toolchain=(--toolchain cmake/mingw-w64.cmake)  # read on the first configuration only
fi
cmake -S . -B "$build_dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --build "$build_dir" --target windows-zip
echo "build-windows.sh: programs in $build_dir/bin/, zip: $(ls "$build_dir"/ulvexocr-windows-*.zip)"
