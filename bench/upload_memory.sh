#!/usr/bin/env bash
# Peak memory of ulvexocr-service per upload, as a multiple of the image's
# size, for one upload and for CONCURRENT uploads at once, side by side for
# each service program given (such as the build before and after a change).
# The image is random bytes: the service decodes the whole body, then refuses
# it at the image header (400), so the figure is the request's data before
# any pixels are decoded.
#
#   bench/upload_memory.sh [--size MB] [--concurrent N] SERVICE_PROGRAM...
#
# The client is bin/ulvexocr beside the first program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
size_mb=45
concurrent=16
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --size) size_mb=$2; shift 2 ;;
    --concurrent) concurrent=$2; shift 2 ;;
    *) echo "upload_memory.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $# -ge 1 ]] || { echo "usage: bench/upload_memory.sh [--size MB] [--concurrent N] SERVICE_PROGRAM..." >&2; exit 2; }
client="$(dirname "$1")/ulvexocr"
[[ -x $client ]] || { echo "upload_memory.sh: $client is missing" >&2; exit 1; }

work=$(mktemp -d)
service=
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mb * 1000 * 1000))
head -c "$size" /dev/urandom >"$work/image"
export ULVEXOCR_SIGNATURE="Bench+Signature/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL"
kib() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }

echo "image: $size bytes of random data; $concurrent concurrent uploads"
for program in "$@"; do
  "$program" --listen 127.0.0.1:0 --languages eng --engines 1 >"$work/url" 2>"$work/log" &
  service=$!
  for _ in $(seq 200); do
    [[ -s $work/url ]] && break
    sleep 0.05
  done
  url=$(head -n 1 "$work/url")
  # Warm the engine, so that its working set is part of the base.
  ULVEXOCR_SERVICE_URL=$url "$client" tests/data/phototest.tif >/dev/null
  base=$(kib "$service" VmRSS)
  ULVEXOCR_SERVICE_URL=$url "$client" "$work/image" >/dev/null 2>&1 || true
  one=$(kib "$service" VmHWM)
  for _ in $(seq "$concurrent"); do
    ULVEXOCR_SERVICE_URL=$url "$client" "$work/image" >/dev/null 2>>"$work/errors" &
  done
  wait $(jobs -p | grep -vx "$service") 2>/dev/null || true
  many=$(kib "$service" VmHWM)
  refused=$(grep -c ' 503' "$work/log" || true)
  awk -v name="$program" -v base="$base" -v one="$one" -v many="$many" -v size="$size" -v n="$concurrent" \
    -v refused="$refused" 'BEGIN {
      printf "%s\n  base RSS %.1f MiB; one upload: peak +%.1f MiB = %.2f x image; %d at once: peak +%.1f MiB = %.2f x image each (%d refused with 503)\n",
        name, base / 1024, (one - base) / 1024, (one - base) * 1024 / size, n, (many - base) / 1024,
        (many - base) * 1024 / size / n, refused }'
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=
  : >"$work/url"
done
