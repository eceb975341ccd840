#!/usr/bin/env bash
# A screenshot of CamWard's main window under Xvfb, on a fresh machine root
# set up by the installer:
#
#   app/tests/screenshot.sh <build folder> <picture.png>
#
# Needs xvfb-run, xwininfo (x11-utils) and ImageMagick's import.
set -euo pipefail
build=$(cd "${1:?usage: screenshot.sh <build folder> <picture.png>}" && pwd)
out=$(realpath -m "${2:?usage: screenshot.sh <build folder> <picture.png>}")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export CAMWARD_ROOT=$root HOME=$root
"$build/bin/camward-install" --build "$build" > /dev/null

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  "$1/bin/CamWard" & pid=$!
  # Wait for the main window, then for its start-up step to have painted.
  for _ in $(seq 1 100); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"Lantern Surveillance\"" && break
    sleep 0.1
  done
  sleep 2
  import -window root "$2"
  kill "$pid"
  wait "$pid" 2> /dev/null || true
' _ "$build" "$out"
echo "$out"
