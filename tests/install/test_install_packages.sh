#!/usr/bin/env bash
# Builds both Debian packages with CPack into a temporary folder and checks, with dpkg-deb, what
# each holds, what it depends on (the shared libraries' packages found by dpkg-shlibdeps and the
# ones named by hand) and the router's unit and maintainer scripts.
#   test_install_packages.sh <build dir> <cpack>
set -euo pipefail
build=$1
cpack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/cpack.log" ] && tail -n 40 "$work/cpack.log" >&2
  exit 1
}

start=$(date +%s)
(cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  fail "cpack failed"
echo "cpack: $(($(date +%s) - start)) s"

browser=$(ls "$work"/out/quenor-browser_*.deb 2>/dev/null | head -n1)
router=$(ls "$work"/out/quenor-router_*.deb 2>/dev/null | head -n1)
[ -n "$browser" ] || fail "no quenor-browser package: $(ls "$work/out")"
[ -n "$router" ] || fail "no quenor-router package: $(ls "$work/out")"

# Listings are kept in files: grep -q ending a pipe early would fail it under pipefail.
# A listing line ends in the path, or in "path -> target" for a link.
listed() { dpkg-deb -c "$1" | awk '{print ($(NF-1) == "->") ? $(NF-2) : $NF}' >"$2"; }
listed "$browser" "$work/browser.paths"
listed "$router" "$work/router.paths"
dpkg-deb -c "$browser" >"$work/browser.list"
paths_of() { [ "$1" = "$browser" ] && echo "$work/browser.paths" || echo "$work/router.paths"; }
field() { dpkg-deb -f "$1" "$2"; }
has_dep() { # package, dependency name: present as a whole name in Depends
  field "$1" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' >"$work/deps"
  grep -qx "$2" "$work/deps" || fail "$(basename "$1") does not depend on $2: $(field "$1" Depends)"
}
lists() { grep -qx "$2" "$(paths_of "$1")" || fail "$(basename "$1") lacks $2"; }
lacks() { if grep -q "$2" "$(paths_of "$1")"; then fail "$(basename "$1") holds $2"; fi; }

[ "$(field "$browser" Package)" = quenor-browser ] || fail "browser package name"
[ "$(field "$router" Package)" = quenor-router ] || fail "router package name"
[ "$(field "$browser" Architecture)" = "$(dpkg --print-architecture)" ] || fail "browser architecture"

for path in ./usr/bin/quenor-browser ./usr/bin/qnr ./usr/share/quenor/inject_bridge.js \
            ./usr/share/quenor/tokenizer/special_cases.json ./usr/share/applications/quenor-browser.desktop \
            ./usr/share/icons/hicolor/48x48/apps/quenor-browser.png \
            ./usr/share/icons/hicolor/256x256/apps/quenor-browser.png; do
  lists "$browser" "$path"
done
grep -q '\./usr/share/quenor/ca-certificates\.crt -> /etc/ssl/certs/ca-certificates\.crt' "$work/browser.list" ||
  fail "the CA bundle is not a link to the system store"
lacks "$browser" 'bin/quenor-router$'
lacks "$browser" 'systemd'

for path in ./usr/bin/quenor-router ./usr/lib/systemd/system/quenor-router.service \
            ./usr/share/doc/quenor-router/README.md ./usr/share/quenor-router/tokenizer/special_cases.json; do
  lists "$router" "$path"
done
lacks "$router" 'bin/quenor-browser$'
lacks "$router" 'share/quenor/'

# From the shared libraries each program links (dpkg-shlibdeps), and those named by hand.
for dep in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6webenginecore6 libqt6webenginewidgets6 \
           libcurl4 libssl3 libzip4 libqt6webenginecore6-bin qt6-image-formats-plugins ca-certificates; do
  has_dep "$browser" "$dep"
done
for dep in libc6 libstdc++6 libsqlite3-0 libssl3 passwd; do
  has_dep "$router" "$dep"
done
if field "$router" Depends | grep webengine >/dev/null; then
  fail "the router depends on the web engine: $(field "$router" Depends)"
fi

dpkg-deb --fsys-tarfile "$router" | tar -xO ./usr/lib/systemd/system/quenor-router.service >"$work/unit"
grep -q '^ExecStart=/usr/bin/quenor-router --host 127.0.0.1 ' "$work/unit" || fail "unit: $(grep ExecStart "$work/unit")"
grep -q -- '--tokenizer-dir /usr/share/quenor-router/tokenizer' "$work/unit" || fail "unit tokenizer folder"
grep -qx 'StateDirectory=quenor-router' "$work/unit" || fail "unit state directory"

mkdir "$work/control"
dpkg-deb -e "$router" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "router package has no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'useradd --system' "$work/control/postinst" || fail "postinst makes no system user"

dpkg-deb --fsys-tarfile "$browser" | tar -xO ./usr/bin/quenor-browser >"$work/browser-bin"
file "$work/browser-bin" | grep -q ', stripped' || fail "quenor-browser is not stripped in its package"
echo "quenor-browser Depends: $(field "$browser" Depends)"
echo "quenor-router Depends: $(field "$router" Depends)"
echo "packages: ok ($(du -h "$browser" | cut -f1) browser, $(du -h "$router" | cut -f1) router)"
