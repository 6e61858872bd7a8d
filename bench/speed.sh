#!/usr/bin/env bash
# ulvexocr against a warm local service (default engine and engines) side by
# side with `tesseract IMG stdout -l chi_sim+eng` (OMP_THREAD_LIMIT=1), in
# alternating rounds so that both meet the same machine load; prints the
# median seconds of each and the ratio tesseract / ulvexocr for three rows:
# a small image of two lines, one scanned page (tests/data/phototest.tif),
# and an image set (the photos and scans of tests/data plus generated
# screenshots). Then the service's peak memory, the command's own cost
# against a server that answers at once, and the engine's time by stage.
# Usage: bench/speed.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
rounds=${2:-3}
# A new build folder is a Release build; an existing one is used as it is.
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target ulvexocr ulvexocr-service discard_server render_text paddle_stages \
  -j"$(nproc)" > /dev/null
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-speed.XXXXXX")
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do { kill "$pid" && wait "$pid"; } 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

render() { QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work "$bin/render_text" "$@"; }
render --pixel-size 28 "$work/small.png" $'识别文字 Recognition 2026\n本地服务 The quick brown fox'
render --pixel-size 18 "$work/screenshot.png" \
  $'文件  编辑  视图  帮助\n设置: 识别服务的地址 http://127.0.0.1:8086\n语言 chi_sim+eng, 引擎 PP-OCR\n保存 取消 应用'
render --pixel-size 24 "$work/table.png" \
  $'名称      数量   价格\n苹果      12     3.50\nPears     7      4.20\n香蕉      30     1.10'
render --pixel-size 22 "$work/paragraph.png" \
  $'The service reads each image once and answers\nwith its lines of text in reading order.\n本地识别服务把图片中的文字按阅读顺序返回。'
set_images=(tests/data/phototest.tif tests/data/eurotext.tif tests/data/photos/*.png tests/data/photos/*.jpg
  "$work/small.png" "$work/screenshot.png" "$work/table.png" "$work/paragraph.png")

"$bin/ulvexocr-service" --listen 127.0.0.1:0 > "$work/service.out" 2> "$work/service.err" &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 600); do [[ -s $work/service.out ]] && break; sleep 0.1; done
url=$(head -1 "$work/service.out")
"$bin/ulvexocr" --url "$url" "${set_images[@]}" > /dev/null 2>&1  # warm-up

seconds() { # COMMAND...: wall seconds of one run, output thrown away
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", e - s}'
}
tesseract_each() { for image in "$@"; do OMP_THREAD_LIMIT=1 tesseract "$image" stdout -l chi_sim+eng; done; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "$(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo);" \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); median of $rounds rounds"
echo "service: $(head -1 "$work/service.err")"
printf '%-34s %10s %10s %18s\n' "work" "ulvexocr" "tesseract" "tesseract/ulvexocr"
row() { # NAME IMAGE...
  local name=$1 ours=() theirs=()
  shift
  for ((round = 1; round <= rounds; round++)); do
    ours+=("$(seconds "$bin/ulvexocr" --url "$url" "$@")")
    theirs+=("$(seconds tesseract_each "$@")")
  done
  local a b
  a=$(echo "${ours[*]}" | median)
  b=$(echo "${theirs[*]}" | median)
  awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN {printf "%-34s %9.2fs %9.2fs %17.2fx\n", n, a, b, b / a}'
}
row "small image, two lines" "$work/small.png"
row "page (phototest.tif)" tests/data/phototest.tif
row "image set (${#set_images[@]} images)" "${set_images[@]}"
echo "service peak memory: $(awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$service_pid/status")"

# The command's own cost: a server that reads the upload and answers at once.
"$bin/discard_server" > "$work/discard.out" &
pids+=("$!")
for _ in $(seq 100); do [[ -s $work/discard.out ]] && break; sleep 0.05; done
own=()
for ((round = 1; round <= 10; round++)); do
  own+=("$(seconds "$bin/ulvexocr" --url "http://127.0.0.1:$(head -1 "$work/discard.out")" "$work/small.png")")
done
echo "ulvexocr against a server that answers at once: $(echo "${own[*]}" | median) s (median of 10)"

echo
"$bin/paddle_stages" "$build/share/ulvexocr/models" "$build/lib/ulvexocr/libonnxruntime.so.1" "$rounds" \
  "$work/small.png" tests/data/phototest.tif tests/data/photos/text_vertical_words.png
