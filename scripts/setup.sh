#!/usr/bin/env bash
# Installs what building, running and testing Zarvo Client needs on Debian 12.
# Idempotent: packages already present are skipped, so a warm machine pays nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libnghttp2-dev
  nlohmann-json3-dev libzip-dev libarchive-dev libre2-dev libfmt-dev libtomlplusplus-dev
  libbrotli-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libminiupnpc-dev libasound2-dev
  # Network namespaces with NAT for the world-sharing tests; socat carries
  # the social service's fake across the routers to each home's loopback.
  iproute2 nftables socat
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev lld
  # clang 16's sanitizers name functions in their reports through its own
  # llvm-symbolizer-16; without it every frame is an address, and the
  # suppressions that name a library's function (tests/tsan.supp) match nothing.
  llvm-16
  xvfb xauth x11-utils dbus dbus-x11 at-spi2-core
  # The companion's screenshot copy puts a file on the clipboard with these.
  xclip wl-clipboard
  curl chromium chromium-headless-shell unzip zip
  nodejs npm default-jdk-headless
  imagemagick sox ffmpeg espeak-ng xdotool
  minisign python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from elsewhere on a machine; keep what works.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if command -v javac >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == default-jdk-headless ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's own packages.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -f "$root/ui/package.json" ]]; then
  if [[ ! -d "$root/ui/node_modules" || "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]]; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
