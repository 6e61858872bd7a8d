#!/usr/bin/env bash
# Installs what is missing and builds the Debian package in a fresh
# build-package/ folder, so that nothing from an earlier build gets in; the
# package (ulvexocr_<version>_amd64.deb) lands in the top folder. Arguments
# go to CMake, e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/deps.sh
ulvexocr_install_missing_packages
ulvexocr_fetch_paddle_files

rm -rf build-package
rm -f ulvexocr_*.deb
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
cmake --build build-package -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
(cd build-package && cpack -G DEB)
packages=(build-package/ulvexocr_*.deb)
cp "${packages[@]}" .
echo "package.sh: built ${packages[*]##*/}"
