#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), checks its control fields
# and file list, installs it with apt, recognises a scanned page with the
# installed command and no setting (so that it starts its own service),
# checks that no service is left running, removes the package and checks that
# /usr holds none of its files. Changes the system: run it as root (or as a
# user who may sudo) on a machine where ulvexocr is not installed otherwise,
# such as CI's. Arguments go to scripts/package.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail() {
  echo "package test: $*" >&2
  exit 1
}

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
apt() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@"; }
installed() { dpkg-query -W -f='${db:Status-Status}' ulvexocr 2>/dev/null | grep -qx installed; }

# Before anything slow or anything that changes the system.
installed && fail "ulvexocr is installed already; the test would replace and then remove it"
if (exec 4<>/dev/tcp/127.0.0.1/8086) 2>/dev/null; then
  fail "something answers at 127.0.0.1:8086, so the command would not start its own service"
fi

scripts/package.sh "$@"
packages=(ulvexocr_*_amd64.deb)
((${#packages[@]} == 1)) || fail "expected one package, found: ${packages[*]}"
deb=./${packages[0]}

echo "== control fields (dpkg-deb -I)"
info=$(dpkg-deb -I "$deb")
echo "$info"
version=$(sed -n 's/^project(UlvexOCR VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for field in "Package: ulvexocr" "Version: $version" "Architecture: amd64" "Section: graphics"; do
  grep -qx " $field" <<<"$info" || fail "no \"$field\" in the control fields"
done
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
# Computed from the binaries, and added by hand for what they open at run time.
for dependency in libc6 libcurl4 libtesseract5 liblept5 libqt6widgets6 \
  tesseract-ocr-chi-sim tesseract-ocr-eng qt6-qpa-plugins fonts-noto-cjk qt6-translations-l10n; do
  grep -qE "(^|[ ,|])$dependency( |,|$)" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
recommends=$(sed -n 's/^ Recommends: //p' <<<"$info")
for recommended in tesseract-ocr-script-latn wamerican; do
  grep -qE "(^|[ ,|])$recommended( |,|$)" <<<"$recommends" || fail "Recommends lacks $recommended: $recommends"
done

echo "== files (dpkg-deb -c)"
listing=$(dpkg-deb -c "$deb")
echo "$listing"
mapfile -t files < <(awk '$1 !~ /^d/ {print substr($6, 2)}' <<<"$listing")
for expected in /usr/bin/ulvexocr /usr/bin/ulvexocr-demo /usr/bin/ulvexocr-service /usr/bin/ulvexocr-pdf-render \
  /usr/share/applications/ulvexocr-demo.desktop /usr/share/icons/hicolor/256x256/apps/ulvexocr-demo.png \
  /usr/lib/ulvexocr/libonnxruntime.so.1 /usr/share/ulvexocr/models/ch_PP-OCRv4_det_infer.onnx \
  /usr/share/ulvexocr/models/ch_PP-OCRv4_rec_infer.onnx /usr/share/ulvexocr/models/ch_ppocr_mobile_v2.0_cls_infer.onnx \
  /usr/share/ulvexocr/models/ppocr_keys_v1.txt; do
  printf '%s\n' "${files[@]}" | grep -qx "$expected" || fail "the package lacks $expected"
done
outside=$(awk '{print $6}' <<<"$listing" | grep -v '^\./usr/' || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"
owners=$(awk '{print $2}' <<<"$listing" | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"

echo "== install (apt-get install $deb)"
# Removed again however the test ends.
trap 'installed && apt remove ulvexocr >/dev/null' EXIT
apt install "$deb"
installed || fail "apt-get did not install the package"

echo "== the installed command, no setting"
# A clean environment: no ULVEXOCR_* setting, no proxy, run from elsewhere.
page=$PWD/tests/data/phototest.tif
err=$(mktemp)
text=$(cd / && env -i PATH=/usr/bin:/bin HOME=/nonexistent /usr/bin/ulvexocr "$page" 2>"$err") ||
  fail "ulvexocr failed: $(cat "$err")"
echo "$text"
grep -q "The quick brown dog jumped over the" <<<"$text" || fail "the page's text is missing"
[[ ! -s $err ]] || fail "ulvexocr wrote to standard error: $(cat "$err")"
rm -f "$err"
for process in /proc/[0-9]*; do
  if [[ $(readlink "$process/exe" 2>/dev/null) == /usr/bin/ulvexocr-service* ]]; then
    fail "a service is left running: $(tr '\0' ' ' <"$process/cmdline")"
  fi
done

echo "== the installed PDF renderer draws a page"
# A one-inch blank page at 72 dpi: the reply's header, then 72 x 72 pixels.
pdf='%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj '
pdf+='3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 72]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n'
size=$(printf '%b' "$pdf" | /usr/bin/ulvexocr-pdf-render 0 72 | wc -c)
[[ $size == $((16 + 72 * 72)) ]] || fail "ulvexocr-pdf-render gave $size bytes for a 72 x 72 page"

echo "== the installed window starts (offscreen, 3 s)"
status=0
(cd / && env -i PATH=/usr/bin:/bin HOME=/nonexistent QT_QPA_PLATFORM=offscreen timeout 3 /usr/bin/ulvexocr-demo) ||
  status=$?
((status == 124)) || fail "ulvexocr-demo ended with status $status instead of running until stopped"

echo "== remove (apt-get remove ulvexocr)"
apt remove ulvexocr
installed && fail "apt-get did not remove the package"
for file in "${files[@]}"; do
  [[ ! -e $file ]] || fail "$file is left after removal"
done
for folder in /usr/share/ulvexocr /usr/lib/ulvexocr; do
  [[ ! -e $folder ]] || fail "$folder is left after removal"
done
echo "package test: passed"
