#!/usr/bin/env bash
# deploy/nginx/ulvexocr.conf in front of two ulvexocr-service instances, all
# on loopback: a batch of 40 images with -j 8 goes through nginx while one
# instance is killed with SIGKILL; every image's text must arrive exactly
# once, right and in order, and the batch must succeed. The killed instance
# is then started again and must receive requests again.
# Usage: scripts/nginx_failover_test.sh [BUILD_DIR]  (needs ulvexocr,
# ulvexocr-service and render_text built there, and nginx installed)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
bin=$PWD/$build/bin
[[ $build = /* ]] && bin=$build/bin
nginx=$(command -v nginx || echo /usr/sbin/nginx)
images=40

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-nginx.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "nginx fail-over test: $*" >&2
  for log in "$work"/*.log "$work"/nginx/error.log; do
    [[ -f $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Waits up to $2 seconds for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

recognitions() { grep -c ' POST /inotes/api/hackathonocr 200 ' "$1" 2>/dev/null || true; }

# start_instance NAME PORT: a service instance, its URL's port in $port.
start_instance() {
  local name=$1
  rm -f "$work/$name.out"
  "$bin/ulvexocr-service" --listen "127.0.0.1:$2" --engine tesseract --languages eng --engines 1 \
    > "$work/$name.out" 2>> "$work/$name.log" &
  pids+=($!)
  eval "${name}_pid=$!"
  wait_for "[[ -s $work/$name.out ]]" 60 || fail "$name did not start"
  port=$(sed -n '1s|^http://127.0.0.1:||p' "$work/$name.out")
  [[ $port =~ ^[0-9]+$ ]] || fail "$name printed no address"
  wait_for "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" 30 || fail "$name does not accept connections"
}

start_instance a 0; port_a=$port
start_instance b 0; port_b=$port

# The site as shipped, with the test's ports and without TLS.
mkdir -p "$work/nginx/logs"
start_nginx() {
  nginx_port=$((20000 + RANDOM % 40000))
  sed -e "s|^\( *\)listen 443 ssl;|\1listen 127.0.0.1:$nginx_port;|" \
      -e '/listen \[::\]:443 ssl;/d' -e '/^ *ssl_/d' \
      -e "s|server 127.0.0.1:8086 |server 127.0.0.1:$port_a |" \
      -e "s|server 127.0.0.1:8087 |server 127.0.0.1:$port_b |" \
      deploy/nginx/ulvexocr.conf > "$work/nginx/site.conf"
  grep -q "listen 127.0.0.1:$nginx_port;" "$work/nginx/site.conf" || fail "the site's listen line was not found"
  grep -q "127.0.0.1:$port_b " "$work/nginx/site.conf" || fail "the site's server lines were not found"
  local user=""
  ((EUID == 0)) && user="user root root;"
  cat > "$work/nginx/nginx.conf" <<CONF
$user
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/site.conf;
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>> "$work/nginx/error.log" &
  nginx_pid=$!
  wait_for "(exec 3<>/dev/tcp/127.0.0.1/$nginx_port) 2>/dev/null || ! kill -0 $nginx_pid 2>/dev/null" 20
  if kill -0 "$nginx_pid" 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/$nginx_port) 2>/dev/null; then
    pids+=("$nginx_pid")
    return 0
  fi
  wait "$nginx_pid" 2>/dev/null || true
  return 1
}
for attempt in 1 2 3 4 5; do
  start_nginx && break
  grep -q 'Address already in use' "$work/nginx/error.log" || fail "nginx did not start"
  ((attempt < 5)) || fail "no free port for nginx"
done
export ULVEXOCR_SERVICE_URL=http://127.0.0.1:$nginx_port

mkdir -p "$work/images"
args=()
: > "$work/expected.txt"
for ((i = 1; i <= images; i++)); do
  file=$(printf '%s/images/image%02d.png' "$work" "$i")
  args+=("$file" "Batch image number $i")
  ((i > 1)) && echo >> "$work/expected.txt"
  printf '==> %s <==\nBatch image number %d\n' "$file" "$i" >> "$work/expected.txt"
done
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work "$bin/render_text" --pixel-size 32 "${args[@]}"

start=$SECONDS
timeout 300 "$bin/ulvexocr" -j 8 "$work"/images/image*.png > "$work/batch.out" 2> "$work/batch.err" &
batch_pid=$!
# Kill instance a once the batch is well under way and a has work in flight.
wait_for '(( $(recognitions "$work/a.log") + $(recognitions "$work/b.log") >= 10 ))' 120 ||
  fail "the batch did not get going"
# (bash's "Killed" notice about it is not for the log)
{
  kill -KILL "$a_pid"
  wait "$a_pid" || true
} 2> /dev/null
served_a=$(recognitions "$work/a.log")
status=0
wait "$batch_pid" || status=$?
((status == 0)) || { cat "$work/batch.err" >&2; fail "the batch ended with status $status"; }
diff -u "$work/expected.txt" "$work/batch.out" >&2 || fail "the batch's text differs from the images' text"
failed_over=$(grep -c -E 'upstream prematurely closed|Connection reset|Connection refused' "$work/nginx/error.log" || true)
echo "nginx fail-over: $images images in $((SECONDS - start)) s, each once and right; instance a served" \
  "$served_a before SIGKILL, b $(recognitions "$work/b.log"); nginx saw $failed_over failed upstream attempts"
((served_a > 0)) || fail "instance a served nothing before it was killed"
((failed_over > 0)) || fail "nginx saw no failed attempt: the kill hit no request"

# Started again on its port, a gets requests again once nginx tries it again
# (after fail_timeout at most).
start_instance a "$port_a"
before=$(recognitions "$work/a.log")
probe=$work/images/image01.png
wait_for '"$bin/ulvexocr" "$probe" > /dev/null 2>&1 && (( $(recognitions "$work/a.log") > before ))' 60 ||
  fail "the restarted instance received no request"
echo "nginx fail-over: the restarted instance receives requests again"
