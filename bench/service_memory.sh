#!/usr/bin/env bash
# The service's peak resident memory (VmHWM) over the speed benchmark's 30
# images: PASSES passes one image at a time, then one pass with two requests
# at once (ulvexocr -j 2), with the peak and the wall time after each. The
# environment reaches the service, so glibc's MALLOC_* settings can be
# compared; SERVICE_ARGS adds options to its command line.
# Usage: bench/service_memory.sh [BUILD_DIR] [PASSES]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-release}
passes=${2:-3}
bin=$build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-memory.XXXXXX")
service_pid=
cleanup() {
  [[ -n $service_pid ]] && { kill "$service_pid" && wait "$service_pid"; } 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench/speed_images.sh "$bin/render_text" "$work/images"
images=(tests/data/phototest.tif tests/data/eurotext.tif tests/data/photos/*.png tests/data/photos/*.jpg
  "$work"/images/*.png "$work"/images/*.jpg)
# shellcheck disable=SC2086  # SERVICE_ARGS is a list of options
"$bin/ulvexocr-service" --listen 127.0.0.1:0 ${SERVICE_ARGS:-} > "$work/service.out" 2> "$work/service.err" &
service_pid=$!
for _ in $(seq 600); do [[ -s $work/service.out ]] && break; sleep 0.1; done
url=$(head -1 "$work/service.out")
peak() { awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$service_pid/status"; }
echo "after loading: $(peak)"
pass() { # NAME ULVEXOCR_OPTION...
  local name=$1 start
  shift
  start=$(date +%s.%N)
  "$bin/ulvexocr" --url "$url" "$@" "${images[@]}" > /dev/null
  echo "$name: $(peak), $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f s", e - s}')"
}
for ((i = 1; i <= passes; i++)); do pass "pass $i"; done
pass "pass with -j 2" -j 2
