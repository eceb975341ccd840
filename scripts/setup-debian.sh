#!/usr/bin/env bash
# Installs the Debian packages the whole suite needs. Idempotent: the package
# lists are refreshed only when something is actually missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang lld libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs imagemagick
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libfreetype-dev libfontconfig-dev fonts-liberation fontconfig
  libyuv-dev  # yardstick of the conversion and blending benchmarks
  python3 util-linux  # scripts/bench.sh: the ratios; taskset
  xvfb xauth x11-utils
  libglib2.0-bin  # gio: starts an autostart entry as a desktop session would (autostart tests)
  xdg-utils  # xdg-open: the shell's "open" of recordings, pictures and the help page
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
