#!/usr/bin/env bash
# 40 page images through the local service (two engines) with ulvexocr -j 1
# and -j 2, in alternating rounds so that both meet the same machine load;
# prints the median images per second of each and their ratio.
# Usage: bench/batch_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
rounds=${2:-3}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target ulvexocr ulvexocr-service render_text -j"$(nproc)" > /dev/null
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-batch-bench.XXXXXX")
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2> /dev/null && wait "$service_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Pages of eight lines of 32-pixel text, each page different.
args=()
for ((i = 1; i <= 40; i++)); do
  page=""
  for ((line = 1; line <= 8; line++)); do
    page+="Page $i, line $line: the quick brown fox jumps over the lazy dog"$'\n'
  done
  args+=("$(printf '%s/page%02d.png' "$work" "$i")" "$page")
done
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work "$bin/render_text" --pixel-size 32 "${args[@]}"

"$bin/ulvexocr-service" --listen 127.0.0.1:0 --engine tesseract --engines 2 > "$work/service.out" 2> /dev/null &
service_pid=$!
for _ in $(seq 600); do [[ -s $work/service.out ]] && break; sleep 0.1; done
export ULVEXOCR_SERVICE_URL=$(head -1 "$work/service.out")
"$bin/ulvexocr" "$work/page01.png" "$work/page02.png" > /dev/null 2>&1  # warm-up

declare -A rates
for ((round = 1; round <= rounds; round++)); do
  for jobs in 1 2; do
    start=$(date +%s.%N)
    "$bin/ulvexocr" -j "$jobs" "$work"/page*.png > "$work/out.txt" 2> /dev/null
    end=$(date +%s.%N)
    rates[$jobs]+="$(awk -v s="$start" -v e="$end" 'BEGIN {print 40 / (e - s)}') "
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
one=$(echo "${rates[1]}" | median)
two=$(echo "${rates[2]}" | median)
echo "$(nproc) cores; 40 page images (8 lines each), service with 2 engines, median of $rounds rounds"
awk -v one="$one" -v two="$two" \
  'BEGIN {printf "-j 1: %.2f images/s\n-j 2: %.2f images/s\nratio: %.2fx\n", one, two, two / one}'
