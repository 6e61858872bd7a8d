#!/usr/bin/env bash
# Usage: tests/with_test_peer.sh PEER COMMAND...
# Starts the test peer PEER (the Linux build's test_peer), runs COMMAND with
# ULVEXOCR_TEST_PEER naming the peer's address, then ends the peer by closing
# its standard input. Exits with COMMAND's status.
set -euo pipefail
peer=$1
shift
coproc PEER { exec "$peer"; }
if ! read -r -t 30 word port <&"${PEER[0]}" || [[ $word != port ]]; then
  echo "with_test_peer.sh: $peer did not start" >&2
  exit 1
fi
export ULVEXOCR_TEST_PEER=127.0.0.1:$port
status=0
"$@" || status=$?
peer_pid=$PEER_PID
exec {PEER[1]}>&-
wait "$peer_pid" || true
exit "$status"
