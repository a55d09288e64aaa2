#!/bin/bash
# Installs every Debian package that the build, the tests, the benchmarks and the tools need.
# scripts/check_deps.py (run by scripts/test.sh) checks that every program and Python module the
# tests, benchmarks and scripts use comes from a package listed here or from a minimal Debian 12.
# Idempotent: when everything is present it checks and returns quietly. A stamp file records that
# the list below was found installed; while the stamp is newer than this script (which holds the
# list) and than the package database, the script returns at once, without asking the package
# manager or starting any other program.
#   HARBELL_SETUP_STAMP   the stamp file (default: .cache/setup.stamp at the root)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
script="${BASH_SOURCE[0]}"
here="${script%/*}"
[ "$here" != "$script" ] || here=.
stamp="${HARBELL_SETUP_STAMP:-$here/../.cache/setup.stamp}"

PACKAGES=(
  g++ binutils cmake ninja-build pkg-config ccache git clang-format
  juce-modules-source
  libflac-dev libvorbis-dev libogg-dev zlib1g-dev libpng-dev libjpeg-dev
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxrender-dev libgl-dev
  libgtk-3-dev libwebkit2gtk-4.0-dev fonts-dejavu-core
  libcpprest-dev libssl-dev libboost-dev
  libtag1-dev libexpat1-dev libcurl4-openssl-dev libturbojpeg0-dev libavahi-compat-libdnssd-dev
  uuid-dev libsecret-1-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsoxr-dev libsamplerate0-dev
  xvfb xauth x11-utils imagemagick curl
  sox libsox-fmt-mp3 flac lame ffmpeg vorbis-tools
  jackd2 avahi-daemon avahi-utils dbus iproute2
  wrk apache2-utils
  clang libclang-rt-14-dev libfuzzer-14-dev
  patch desktop-file-utils gdb
  python3 python3-numpy chromium chromium-driver python3-selenium
)

[ -f "$stamp" ] && [ "$stamp" -nt "$script" ] && [ "$stamp" -nt /var/lib/dpkg/status ] && exit 0
writeStamp() { mkdir -p "$(dirname "$stamp")" && touch "$stamp" 2>/dev/null || true; }

# One query for the whole list; a package it does not list as installed is missing.
installed=" $(dpkg-query -W -f='${Package}=${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
              | awk -F= '$2 == "install ok installed" { printf "%s ", $1 }' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  writeStamp
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
# jackd2 asks whether to enable real-time priority; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
writeStamp
echo "setup: done"
