# Sourced by the other scripts: installs the Debian 12 packages that are missing.

ULVEXOCR_PACKAGES=(
  cmake g++ make pkg-config time
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev libcli11-dev nlohmann-json3-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim
  libpoppler-cpp-dev nginx-light
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n fonts-noto-cjk fonts-dejavu-core
  xvfb xauth xdotool dbus-daemon
  clang-14 libclang-rt-14-dev
  zlib1g-dev
  binutils-mingw-w64-x86-64 desktop-file-utils
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix googletest wine wine64
  dpkg-dev file
)

ulvexocr_install_missing_packages() {
  local missing=() pkg
  for pkg in "${ULVEXOCR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if ((EUID != 0)); then
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
