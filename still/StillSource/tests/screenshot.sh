#!/usr/bin/env bash
# A screenshot of the camera dialog under Xvfb with the simulated camera's
# pictures downloaded, on a fresh machine root set up by the installer: the
# test application opens the still-picture source through the installed
# source manager, presses Download and Transfer All, and holds the dialog up
# while the picture is taken.
#
#   still/StillSource/tests/screenshot.sh <build folder> <picture.png>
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
  log=$3/testapp.log
  # No leak check at exit here: this only takes the picture; the tests
  # check the same paths for leaks.
  ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=xcb "$1/bin/twain-testapp" --source "Lumacord Still Camera" --out "$3" \
    --dialog "Lumacord Digital Camera" --press 1013 --press 1018 --hold 5 > "$log" 2>&1 & pid=$!
  # The hold begins once the download has ended.
  for _ in $(seq 1 600); do
    grep -q "^holding" "$log" && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  sleep 1
  id=$(xwininfo -name "Lumacord Digital Camera" | awk "/Window id:/ { print \$4 }")
  import -window "$id" "$2"
  wait "$pid" || { cat "$log" >&2; exit 1; }
' _ "$build" "$out" "$root"
echo "$out"
