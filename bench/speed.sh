#!/usr/bin/env bash
# ulvexocr against a warm local service (default engine and engines) side by
# side with `tesseract IMG stdout -l chi_sim+eng` (OMP_THREAD_LIMIT=1), in
# alternating rounds so that both meet the same machine load; prints the
# median seconds of each and the ratio tesseract / ulvexocr for three rows:
# a small image of two lines, one scanned page (tests/data/phototest.tif),
# and an image set (the photos and scans of tests/data plus the 24 images of
# bench/speed_images.sh). Then the service's peak memory, the command's own
# cost against a server that answers at once, one request's time from the
# command's start to its end (strace on the command, the service's log) and
# the engine's time by stage.
# SERVICE_ARGS adds options to the service's command line (--accents none).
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

bench/speed_images.sh "$bin/render_text" "$work/images"
# The photos and scans of tests/data and the generated screenshots: 30 images.
set_images=(tests/data/phototest.tif tests/data/eurotext.tif tests/data/photos/*.png tests/data/photos/*.jpg
  "$work"/images/*.png "$work"/images/*.jpg)

# shellcheck disable=SC2086  # SERVICE_ARGS is a list of options
"$bin/ulvexocr-service" --listen 127.0.0.1:0 ${SERVICE_ARGS:-} > "$work/service.out" 2> "$work/service.err" &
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
row "small image, two lines" "$work/images/small.png"
row "page (phototest.tif)" tests/data/phototest.tif
row "image set (${#set_images[@]} images)" "${set_images[@]}"
echo "service peak memory: $(awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$service_pid/status")"

# One request's path, in milliseconds: from the command's start to its first
# byte sent, the upload (first to last send), the service's handler (its log:
# from the headers read to the answer written, with the body's reading,
# decoding, preparation and the engine), the rest of the time from the first
# byte sent to the answer's last byte received (HTTP outside the handler), and
# from then to the command's end. strace sees only the command's
# execve, network calls and exit.
timeline() { # IMAGE: one line of figures, median of ROUNDS
  local image=$1 starts=() uploads=() handlers=() outside=() ends=()
  for ((round = 1; round <= rounds; round++)); do
    strace -f -ttt -e trace=execve,sendto,recvfrom -o "$work/trace" "$bin/ulvexocr" --url "$url" "$image" > /dev/null
    local handler
    handler=$(tail -1 "$work/service.err" | awk '{print $(NF - 1)}')
    read -r start upload wait end < <(awk '
      / execve\(/ && !t0 {t0 = $2}
      / sendto\(/ {if (!s0) s0 = $2; s1 = $2}
      / recvfrom\(/ && !/= 0$/ && !/= -1/ {r1 = $2}
      /\+\+\+ exited/ {x = $2}
      END {printf "%.1f %.1f %.1f %.1f\n", (s0 - t0) * 1000, (s1 - s0) * 1000, (r1 - s0) * 1000, (x - r1) * 1000}
    ' "$work/trace")
    starts+=("$start") uploads+=("$upload") handlers+=("$handler")
    outside+=("$(awk -v w="$wait" -v h="$handler" 'BEGIN {printf "%.1f", w - h}')") ends+=("$end")
  done
  printf '%-28s %8s %8s %9s %9s %8s\n' "$(basename "$image")" "$(echo "${starts[*]}" | median)" \
    "$(echo "${uploads[*]}" | median)" "$(echo "${handlers[*]}" | median)" "$(echo "${outside[*]}" | median)" \
    "$(echo "${ends[*]}" | median)"
}
echo
echo "one request, milliseconds (median of $rounds; strace on the command, the service's log):"
printf '%-28s %8s %8s %9s %9s %8s\n' "image" "start" "upload" "handler" "outside" "end"
for image in "$work/images/small.png" tests/data/phototest.tif tests/data/photos/text_vertical_words.png; do
  timeline "$image"
done

# The command's own cost: a server that reads the upload and answers at once.
"$bin/discard_server" > "$work/discard.out" &
pids+=("$!")
for _ in $(seq 100); do [[ -s $work/discard.out ]] && break; sleep 0.05; done
own=()
for ((round = 1; round <= 10; round++)); do
  own+=("$(seconds "$bin/ulvexocr" --url "http://127.0.0.1:$(head -1 "$work/discard.out")" "$work/images/small.png")")
done
echo "ulvexocr against a server that answers at once: $(echo "${own[*]}" | median) s (median of 10)"

echo
# OpenMP single-threaded, as the service runs Tesseract.
OMP_THREAD_LIMIT=1 "$bin/paddle_stages" "$build/share/ulvexocr/models" "$build/lib/ulvexocr/libonnxruntime.so.1" "$rounds" \
  "$work/images/small.png" tests/data/phototest.tif tests/data/photos/text_vertical_words.png
