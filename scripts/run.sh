#!/usr/bin/env bash
# Builds everything, starts the local router on 127.0.0.1:8787 unless one already answers
# there, and starts the application pointed at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${QUENOR_BUILD_DIR:-build}
BASE=${QNR_ROUTER_BASE:-${QNR_ROUTER_BASE_URL:-http://127.0.0.1:8787}}
router_pid=""
if [ -x "$BUILD_DIR/server/quenor-router" ] && [ "$BASE" = "http://127.0.0.1:8787" ] \
   && ! python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(s.connect_ex(("127.0.0.1",8787)))'; then
  "$BUILD_DIR/server/quenor-router" --port 8787 &
  router_pid=$!
  trap '[ -n "$router_pid" ] && kill "$router_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(s.connect_ex(("127.0.0.1",8787)))' && break
    sleep 0.1
  done
fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-}"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
"$BUILD_DIR/app/quenor-browser" "$@"
