#!/usr/bin/env bash
# Installs what is missing, builds everything, sets up the machine root like
# an installer would (programs installed, servers registered, database made,
# the drivers registered on their simulated USB devices), and starts the
# installed CamWard on its built-in defaults (under Xvfb when there is no
# display). Its wireless camera is usbqn740_w's frame pipeline on the
# simulated bridge, through the kernel-streaming proxy: the TV decoder's JPEG
# fields, 25 pictures a second. CAMWARD_DRIVER_DEVICES=0 sets the root up
# with the simulated DirectShow-level devices instead. A build without
# CamWard runs the stand-ins' self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

build=${CAMWARD_RUN_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMWARD_TESTS=OFF -DCAMWARD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

export CAMWARD_ROOT=${CAMWARD_ROOT:-$HOME/.local/share/camward-suite}
mkdir -p "$CAMWARD_ROOT"
if [ -x "$build/bin/camward-install" ]; then
  install=("$build/bin/camward-install" --build "$build")
  [ "${CAMWARD_DRIVER_DEVICES:-1}" = 0 ] && install+=(--directshow-devices)
  "${install[@]}"
fi

# The installed CamWard, in the root's own program folder: its ini files and
# recordings stay with this root.
installed="$CAMWARD_ROOT/drive_c/Program Files/CamWard/CamWard"
if [ -x "$installed" ]; then
  program=("$installed")
else
  program=("$build/bin/camward-selfcheck")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  exec xvfb-run -a "${program[@]}" "$@"
fi
exec "${program[@]}" "$@"
