#!/usr/bin/env bash
# Installs what is missing, builds in Release, starts the local recognition
# service on a free loopback port and opens the window pointed at it; the
# service stops when the window closes. Where ULVEXOCR_SERVICE_URL is set
# already, the window uses that service and none is started.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Before anything slow: without a display the window can't open.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window can't open." >&2
  echo "run.sh: run it from a desktop session, or over 'ssh -X'." >&2
  exit 1
fi

source scripts/deps.sh
ulvexocr_install_missing_packages

targets=(ulvexocr-demo)
if [[ -z "${ULVEXOCR_SERVICE_URL:-}" ]]; then
  targets+=(ulvexocr-service)
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build-release -j"$(nproc)" --target "${targets[@]}"

# Answers whether GET /healthz on HOST PORT gives 200; bash's /dev/tcp, so
# that curl need not be installed.
healthy() {
  (
    exec 4<>"/dev/tcp/$1/$2" &&
      printf 'GET /healthz HTTP/1.0\r\nHost: %s:%s\r\n\r\n' "$1" "$2" >&4 &&
      IFS= read -r -t 5 status <&4 &&
      [[ $status =~ ^HTTP/1\.[01]\ 200 ]]
  ) 2>/dev/null
}

# shellcheck disable=SC2317  # called by the EXIT trap
stop_service() {
  if [[ -n "${SERVICE_PID:-}" ]]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}

if [[ -n "${ULVEXOCR_SERVICE_URL:-}" ]]; then
  echo "run.sh: using the service at $ULVEXOCR_SERVICE_URL"
else
  trap stop_service EXIT
  trap 'exit 130' INT TERM
  # The service's first line on standard output is its address.
  coproc SERVICE { exec build-release/bin/ulvexocr-service --listen 127.0.0.1:0; }
  address=
  if ! IFS= read -r -t 120 address <&"${SERVICE[0]}" || [[ -z $address ]]; then
    echo "run.sh: ulvexocr-service did not start (its messages are above)." >&2
    exit 1
  fi
  [[ $address == http://* || $address == https://* ]] || address="http://$address"
  host_port=${address#*://}
  host=${host_port%:*}
  port=${host_port##*:}
  for ((try = 0; ; try++)); do
    if healthy "$host" "$port"; then
      break
    fi
    if ! kill -0 "$SERVICE_PID" 2>/dev/null || ((try >= 600)); then
      echo "run.sh: ulvexocr-service at $address never answered /healthz." >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: ulvexocr-service is ready at $address"
  export ULVEXOCR_SERVICE_URL=$address
fi

status=0
build-release/bin/ulvexocr-demo || status=$?
exit "$status"
