#!/usr/bin/env bash
# Runs a test program the way a screen reader's desktop would: a headless X server, a session bus
# of its own (which starts the accessibility bus when asked), and Qt's accessibility always on.
set -euo pipefail
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
