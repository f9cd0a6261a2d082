#!/usr/bin/env bash
# Installs the build with the prefix /usr into a temporary DESTDIR, checks the layout a desktop
# expects, starts the installed router on a free port and the installed browser offscreen against
# it, and waits for the browser to reach its login window with the installed resources.
#   test_install_destdir.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
router_pid=""
cleanup() {
  if [ -n "$router_pid" ]; then
    kill "$router_pid" 2>/dev/null || true
    wait "$router_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || fail "cmake --install failed"

for f in usr/bin/quenor-browser usr/bin/quenor-router usr/bin/qnr \
         usr/share/quenor/inject_bridge.js usr/share/quenor/QnIco.ico usr/share/quenor/Funnel.gif \
         usr/share/quenor/tokenizer/special_cases.json usr/share/quenor-router/tokenizer/special_cases.json \
         usr/share/applications/quenor-browser.desktop usr/share/doc/quenor-router/README.md \
         usr/lib/systemd/system/quenor-router.service; do
  [ -e "$root/$f" ] || fail "not installed: /$f"
done
[ -x "$root/usr/bin/quenor-browser" ] || fail "quenor-browser is not executable"
[ ! -e "$root/usr/share/quenor/CMakeLists.txt" ] || fail "build files installed as resources"
[ -r "$root/usr/share/quenor/ca-certificates.crt" ] || fail "the CA bundle link does not lead to the system store"

for size in 16 24 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/quenor-browser.png
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "icon $size: $(file "$icon")"
done
desktop=$root/usr/share/applications/quenor-browser.desktop
grep -qx 'Type=Application' "$desktop" || fail "desktop entry type"
grep -q '^Exec=quenor-browser' "$desktop" || fail "desktop entry Exec"
grep -qx 'Icon=quenor-browser' "$desktop" || fail "desktop entry Icon"

unit=$root/usr/lib/systemd/system/quenor-router.service
grep -q '^ExecStart=/usr/bin/quenor-router --host 127.0.0.1 ' "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx 'User=quenor-router' "$unit" || fail "unit user"
grep -qx 'StateDirectory=quenor-router' "$unit" || fail "unit state directory"
grep -q -- '--data-dir /var/lib/quenor-router' "$unit" || fail "unit data folder"
if grep -rqF "$build" "$root/usr/share" "$root/usr/lib/systemd"; then
  fail "installed files name the build folder"
fi

# The installed router, from the DESTDIR, on a port the system picks; it must find the rules
# installed beside it.
mkdir -p "$work/router-data"
"$root/usr/bin/quenor-router" --host 127.0.0.1 --port 0 --data-dir "$work/router-data" \
  >"$work/router.log" 2>&1 &
router_pid=$!
base=""
for _ in $(seq 1 300); do
  base=$(grep -o 'listening on http://127\.0\.0\.1:[0-9]*' "$work/router.log" | head -n1 | sed 's/listening on //' || true)
  [ -n "$base" ] && break
  kill -0 "$router_pid" 2>/dev/null || fail "the installed router ended"
  sleep 0.1
done
[ -n "$base" ] || fail "the installed router did not start"
status=$(python3 - "$base" <<'PY'
import json, sys, urllib.request, urllib.error
req = urllib.request.Request(sys.argv[1] + "/auth/register", method="POST",
                             data=json.dumps({"username": "install_check", "password": "Install1check"}).encode(),
                             headers={"Content-Type": "application/json"})
try:
    print(urllib.request.urlopen(req, timeout=30).status)
except urllib.error.HTTPError as e:
    print(e.code)
PY
)
[ "$status" = 201 ] || fail "the installed router refused a registration: $status"

# The installed browser, offscreen, with a fresh home; it ends once its login window is up.
mkdir -p "$work/home"
set +e
HOME=$work/home LOCALAPPDATA=$work/home XDG_RUNTIME_DIR=$work/home \
  QNR_ROUTER_BASE_URL=$base QNR_ROUTER_BASE=$base QNR_EXIT_AT_LOGIN=1 \
  QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu" \
  timeout 120 "$root/usr/bin/quenor-browser" >"$work/browser.log" 2>&1
rc=$?
set -e
[ "$rc" = 0 ] || fail "the installed browser ended with status $rc"
grep -qF "[Startup] login window shown; resources in $root/usr/share/quenor" "$work/browser.log" ||
  fail "the installed browser did not reach its login window with the installed resources"
echo "installed layout, router and login window: ok"
