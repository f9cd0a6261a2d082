#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: asks dpkg first and touches apt only for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates python3 python3-pil
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-webchannel-dev qt6-image-formats-plugins qt6-qpa-plugins libgl-dev libglx-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
  libjpeg-dev zlib1g-dev libharfbuzz-dev libfreetype-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev libcpp-httplib-dev
  libxkbcommon-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core
  fonts-noto-color-emoji mupdf-tools locales-all libsimdjson-dev libdeflate-dev
  postgresql libpq-dev libpcre2-dev libboost-dev haproxy prometheus-cpp-dev
  dpkg-dev file clang-format
  xvfb xauth dbus-daemon at-spi2-core python3-pyatspi
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "[setup] installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
