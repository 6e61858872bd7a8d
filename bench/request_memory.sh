#!/usr/bin/env bash
# Sends one large file with ulvexocr to a loopback server that discards the
# body, and prints the client's CPU time and peak memory (as a multiple of the
# file size) beside those of curl uploading the same file unencoded.
#
#   bench/request_memory.sh [BUILD_DIR] [SIZE_MIB]
#
# BUILD_DIR (default: build) must hold bin/ulvexocr and bin/discard_server:
#   cmake --build BUILD_DIR --target ulvexocr discard_server
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
size_mib=${2:-100}
bin="$build/bin"
for program in "$bin/ulvexocr" "$bin/discard_server" /usr/bin/time; do
  [[ -x $program ]] || { echo "request_memory.sh: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

size=$((size_mib * 1024 * 1024))
# Random bytes: their Base64 text has the usual share of "+" and "/", which
# percent-encoding triples.
head -c "$size" /dev/urandom >"$work/image"

"$bin/discard_server" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(head -n 1 "$work/port")
url="http://127.0.0.1:$port"

# measure NAME COMMAND...: runs COMMAND under /usr/bin/time -v, prints one row.
measure() {
  local name=$1
  shift
  /usr/bin/time -v "$@" >"$work/out" 2>"$work/time"
  awk -v name="$name" -v size="$size" -v reply="$(head -c 60 "$work/out")" -F': ' '
    /User time/ { user = $2 }
    /System time/ { sys = $2 }
    /Elapsed \(wall clock\)/ { wall = $2 }
    /Maximum resident set size/ { rss = $2 * 1024 }
    END {
      printf "%-24s cpu %6.2f s (user %.2f, sys %.2f)  wall %s  peak RSS %6.1f MiB = %.3f x file  [%s]\n",
        name, user + sys, user, sys, wall, rss / 1048576, rss / size, reply
    }' "$work/time"
}

echo "file: $size_mib MiB ($size bytes) of random data; build: $build"
measure "ulvexocr FILE" "$bin/ulvexocr" --url "$url" "$work/image"
# time -v reports the largest peak among the pipeline's processes: ulvexocr's.
measure "cat FILE | ulvexocr -" sh -c 'cat "$1" | "$2" --url "$3" -' sh "$work/image" "$bin/ulvexocr" "$url"
if command -v curl >/dev/null; then
  measure "curl -T (raw bytes)" curl -sS -T "$work/image" "$url/upload"
fi
awk -v size="$size" 'BEGIN {
  printf "budget: peak RSS <= 1.2 x file + 30 MB = %.1f MiB\n", (1.2 * size + 30e6) / 1048576 }'
