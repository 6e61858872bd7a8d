#!/usr/bin/env bash
# Usage: scripts/windows_test.sh [LINUX_BUILD] [WINDOWS_BUILD]
# Cross-builds the Windows programs and their tests (scripts/build-windows.sh)
# and runs them under Wine in a throw-away WINEPREFIX: the shared libraries'
# tests, the WinHTTP transport's request and fault tests against the test
# peer of LINUX_BUILD (default build/, which must hold test_peer,
# ulvexocr-service and rgb_document_probe), the same image files decoded by
# Leptonica and by the Windows Imaging Component, and ulvexocr.exe on a
# scanned page against the local service. Every server picks a free loopback port and says which on its
# standard output; every run under Wine has a time limit.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
linux_build=${1:-build}
windows_build=${2:-build-windows}
for program in test_peer ulvexocr-service rgb_document_probe; do
  if [[ ! -x $linux_build/bin/$program ]]; then
    echo "windows_test.sh: $linux_build/bin/$program is missing: build $linux_build first" >&2
    exit 1
  fi
done

scripts/build-windows.sh "$windows_build" -DULVEXOCR_TEST_PEER="$PWD/$linux_build/bin/test_peer" \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}

wine=/usr/lib/wine/wine64
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or HTML, and their installers
# would stall the prefix's creation asking for downloads.
export WINEDLLOVERRIDES="mscoree=;mshtml="
service_pid=
peer_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$prefix"
}
trap cleanup EXIT

start=$(date +%s)
# Kept running for the whole stage, so that each program does not start it
# anew; it ends a minute after the last one, should this script be killed.
wineserver -p60
timeout 300 "$wine" wineboot --init
echo "windows_test.sh: Wine prefix made in $(($(date +%s) - start)) s"

echo "== the Windows build's tests under Wine"
# Among them: the zip's listing, and ONNX Runtime opened from its unpacked
# layout (tests/windows_tests.cmake).
ctest --test-dir "$windows_build" --output-on-failure -j"$(nproc)" --timeout 300

echo "== the same image files decoded on Linux (Leptonica) and on Windows (the Windows Imaging Component)"
# Pages are compared as rgb_document_probe explains: exact but for JPEG's
# colour, every EXIF and TIFF orientation among them.
probe=$linux_build/bin/rgb_document_probe
images=$(mktemp -d "$prefix/images.XXXXXX")
"$probe" fixtures "$images/in"
files=("$images"/in/*.{png,bmp,gif,tif,jpg} tests/data/*.tif tests/data/photos/*)
"$probe" decode "$images/linux" "${files[@]}" >/dev/null
timeout 120 "$wine" "$windows_build/bin/rgb_document_probe.exe" decode "$images/windows" "${files[@]}" >/dev/null
"$probe" compare "$images/linux" "$images/windows"
timeout 60 "$wine" "$windows_build/bin/rgb_document_probe.exe" decode "$images/pdf" "$images/in/blank.pdf"
if ! grep -q '^pdf-not-supported:' "$images/pdf/blank.pdf.error"; then
  echo "windows_test.sh: a PDF was not refused as unsupported on Windows" >&2
  exit 1
fi

echo "== ONNX Runtime and the detector from the zip's layout, timed (bench/onnx_load.cpp)"
layout=$windows_build/zip-unpacked/ulvexocr-windows-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  "$windows_build/CMakeCache.txt")
timeout 300 "$wine" "$windows_build/bin/onnx_load_bench.exe" "$layout/onnxruntime.dll" \
  "$layout/models/ch_PP-OCRv4_det_infer.onnx" 3

echo "== ulvexocr.exe on a scanned page against the local service"
# Sets `url` to a new service's, listening on ADDRESS; Tesseract, so that the
# text is the one this page is known to give.
start_service() {
  coproc SERVICE { exec "$linux_build/bin/ulvexocr-service" --listen "$1" --stop-on-stdin-eof \
    --engine tesseract --languages eng --engines 1; }
  service_pid=$SERVICE_PID
  if ! read -r -t 180 url <&"${SERVICE[0]}"; then
    echo "windows_test.sh: the service did not start on $1" >&2
    exit 1
  fi
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
start_service 127.0.0.1:0
exe=$windows_build/bin/ulvexocr.exe
page=tests/data/phototest.tif
work=$(mktemp -d "$prefix/work.XXXXXX")
check() {  # NAME EXPECTED_STATUS COMMAND...: runs COMMAND, 120 s at most
  local name=$1 expected=$2 status=0
  shift 2
  timeout 120 "$@" >"$work/out" 2>"$work/err" || status=$?
  if [[ $status != "$expected" ]]; then
    echo "windows_test.sh: $name: exit status $status, expected $expected" >&2
    cat "$work/err" >&2
    exit 1
  fi
}
expect_in() {  # NAME FILE TEXT
  if ! grep -qF -- "$3" "$2"; then
    echo "windows_test.sh: $1: \"$3\" is missing from:" >&2
    cat "$2" >&2
    exit 1
  fi
}

check "one page" 0 "$wine" "$exe" --url "$url" "$page"
expect_in "one page" "$work/out" "The quick brown dog jumped over the"
cp "$work/out" "$work/page.txt"
# Binary standard input: the TIFF must arrive unchanged.
check "standard input" 0 "$wine" "$exe" --url "$url" - <"$page"
cmp "$work/out" "$work/page.txt"
# A Chinese file name reaches the system as UTF-16, and the output is UTF-8.
cp "$page" "$work/扫描页.tif"
check "two files, one missing" 1 "$wine" "$exe" --url "$url" -j 2 "$work/扫描页.tif" "$work/missing.png"
expect_in "two files" "$work/out" "==> $work/扫描页.tif <=="
expect_in "two files" "$work/out" "The quick brown dog jumped over the"
expect_in "two files" "$work/err" "ulvexocr: $work/missing.png: No such file or directory"
check "--output-dir" 0 "$wine" "$exe" --url "$url" -o "$work/texts" "$page"
# One input: its text goes straight into the folder.
cmp "$work/texts/${page##*/}.txt" "$work/page.txt"
check "usage error" 2 "$wine" "$exe" --jobs 0 "$page"
stop_service
# A port the test peer holds bound but not listening on (so that no other
# program can take it meanwhile): a refused connection, named.
coproc PEER { exec "$linux_build/bin/test_peer"; }
peer_pid=$PEER_PID
read -r -t 30 word peer_port <&"${PEER[0]}"
exec {control}<>"/dev/tcp/127.0.0.1/$peer_port"
printf '6\nclosed' >&"$control"  # one field: its length, "\n", then the bytes
read -r -t 10 size <&"$control" && read -r -N "$size" -t 10 word <&"$control"
read -r -t 10 size <&"$control" && read -r -N "$size" -t 10 closed_port <&"$control"
if [[ ! $closed_port =~ ^[0-9]+$ ]]; then
  echo "windows_test.sh: the test peer gave no closed port" >&2
  exit 1
fi
check "refused" 1 "$wine" "$exe" --url "http://127.0.0.1:$closed_port" "$page"
expect_in "refused" "$work/err" "ulvexocr: $page: connection failed: could not connect to 127.0.0.1 port"
exec {control}>&- {PEER[1]}>&-  # the peer ends with its standard input
wait "$peer_pid" || true
peer_pid=
echo "windows_test.sh: ulvexocr.exe recognised the page, from a file, standard input and a Chinese file name"
# An IPv6 address in the URL, where the machine has IPv6 loopback (containers
# often have none).
if [[ $(cat /proc/sys/net/ipv6/conf/lo/disable_ipv6 2>/dev/null) == 0 ]]; then
  start_service "[::1]:0"
  check "IPv6" 0 "$wine" "$exe" --url "$url" "$page"
  cmp "$work/out" "$work/page.txt"
  stop_service
  echo "windows_test.sh: and over IPv6"
else
  echo "windows_test.sh: no IPv6 loopback here: the run over IPv6 is left out"
fi

echo "== ulvexocr.exe from the unpacked zip, with no service anywhere"
# As a user has it: the zip unpacked into a new folder, no setting, nothing
# listening at the built-in address, so the engine reads in the program.
if (exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null; then
  echo "windows_test.sh: something listens at 127.0.0.1:8086; this part needs nothing there" >&2
  exit 1
fi
unzipped=$(mktemp -d "$prefix/unzipped.XXXXXX")
zip=$(realpath "$(ls "$windows_build"/ulvexocr-windows-*.zip)")
(cd "$unzipped" && cmake -E tar xf "$zip")
zexe=$(dirname "$(find "$unzipped" -name ulvexocr.exe | head -n1)")/ulvexocr.exe
alone=(env -u ULVEXOCR_SERVICE_URL)
photos=tests/data/photos
# Each file and a line the PP-OCR engine reads from it on Linux too.
expectations=(
  "$page|The quick brown dog jumped over the"
  "$photos/test_without_det.jpg|在中国作家协会第三届儿童文学"
  "$photos/text_cls.jpg|怪我咯"
  "$photos/text_vertical_words.png|已取之時不參一人"
)
started=$(date +%s%N)
check "first recognition" 0 "${alone[@]}" "$wine" "$zexe" "$page"
first_ms=$((($(date +%s%N) - started) / 1000000))
for expectation in "${expectations[@]}"; do
  check "${expectation%%|*}" 0 "${alone[@]}" "$wine" "$zexe" "${expectation%%|*}"
  expect_in "${expectation%%|*}" "$work/out" "${expectation#*|}"
done
# Five pages in one run: the models load once, so the difference to one page
# is four warm recognitions.
started=$(date +%s%N)
check "five pages" 0 "${alone[@]}" "$wine" "$zexe" -j 2 "$page" "$page" "$page" "$page" "$page"
five_ms=$((($(date +%s%N) - started) / 1000000))
started=$(date +%s%N)
check "one page" 0 "${alone[@]}" "$wine" "$zexe" "$page"
one_ms=$((($(date +%s%N) - started) / 1000000))
echo "windows_test.sh: under Wine, the scanned page read by the engine in ulvexocr.exe: first run" \
  "$first_ms ms (a new prefix), a run of one page $one_ms ms, each further page $(((five_ms - one_ms) / 4)) ms (-j 2)"

# No PDF renderer on Windows: refused, saying so.
printf '%%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%%%EOF\n' > "$work/page.pdf"
check "a PDF" 1 "${alone[@]}" "$wine" "$zexe" "$work/page.pdf"
expect_in "a PDF" "$work/err" "PDF"

# A damaged installation: the file at fault is named, nothing crashes.
broken=$(mktemp -d "$prefix/broken.XXXXXX")
cp -r "$(dirname "$zexe")"/. "$broken"
rm "$broken/onnxruntime.dll"
check "no onnxruntime.dll" 1 "${alone[@]}" "$wine" "$broken/ulvexocr.exe" "$page"
expect_in "no onnxruntime.dll" "$work/err" "onnxruntime.dll"
cp "$(dirname "$zexe")/onnxruntime.dll" "$broken/"
head -c 100000 "$(dirname "$zexe")/models/ch_PP-OCRv4_det_infer.onnx" > "$broken/models/ch_PP-OCRv4_det_infer.onnx"
check "a damaged model" 1 "${alone[@]}" "$wine" "$broken/ulvexocr.exe" "$page"
expect_in "a damaged model" "$work/err" "ch_PP-OCRv4_det_infer.onnx"
echo "windows_test.sh: the unpacked programs read the page and the photos alone, refused a PDF and named a missing or damaged file"
