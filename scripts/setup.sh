#!/bin/bash
# Installs every Debian package that the build, the tests, the benchmarks and the tools need.
# Idempotent: when everything is present it checks and returns quietly.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache git
  juce-modules-source
  libflac-dev libvorbis-dev libogg-dev zlib1g-dev libpng-dev libjpeg-dev
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxrender-dev libgl-dev
  libgtk-3-dev libwebkit2gtk-4.0-dev fonts-dejavu-core
  libcpprest-dev libssl-dev libboost-dev
  libtag1-dev libexpat1-dev libcurl4-openssl-dev libturbojpeg0-dev libavahi-compat-libdnssd-dev
  uuid-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsoxr-dev libsamplerate0-dev
  xvfb xauth imagemagick curl
  sox libsox-fmt-mp3 flac lame ffmpeg vorbis-tools
  jackd2 avahi-daemon avahi-utils dbus iproute2
  wrk apache2-utils
  clang libclang-rt-14-dev libfuzzer-14-dev
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
# jackd2 asks whether to enable real-time priority; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
