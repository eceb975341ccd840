#!/usr/bin/env bash
# CamWard as the run command starts it, on the driver path: the machine root
# $CAMWARD_ROOT set up as the run command sets it up (the drivers listed as
# capture devices), the installed CamWard on an X server of its own (Xvfb),
# a screenshot once its first camera's pane shows video, then a burst of
# screenshots as fast as they come, each named in <burst folder>/times after
# the wall-clock second it was taken at:
#
#   camward_on_driver.sh <build folder> <first.png> <burst folder>
#
# Needs Xvfb, xwininfo (x11-utils) and ImageMagick's import and convert.
set -euo pipefail
build=$(cd "$1" && pwd)
first=$(realpath -m "$2")
burst=$(realpath -m "$3")
export HOME=$CAMWARD_ROOT
# On the X server, not off screen as the other tests draw.
unset QT_QPA_PLATFORM
"$build/bin/camward-install" --build "$build" > /dev/null

# The server picks a free display itself: runs started together never
# race for one.
displayfile=$CAMWARD_ROOT/xvfb-display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$displayfile" > /dev/null 2>&1 & xvfb=$!
# CamWard ends with its display; one that does not within ten seconds is
# killed.
cleanup() {
  set +e
  [ -n "${camward:-}" ] && kill "$camward" 2> /dev/null
  kill "$xvfb" 2> /dev/null
  for _ in $(seq 1 100); do
    { [ -z "${camward:-}" ] || ! kill -0 "$camward" 2> /dev/null; } && ! kill -0 "$xvfb" 2> /dev/null && break
    sleep 0.1
  done
  [ -n "${camward:-}" ] && kill -9 "$camward" 2> /dev/null
  kill -9 "$xvfb" 2> /dev/null
  wait 2> /dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$displayfile")

"$CAMWARD_ROOT/drive_c/Program Files/CamWard/CamWard" & camward=$!
for _ in $(seq 1 600); do
  xwininfo -root -tree 2> /dev/null | grep -q '"Lantern Surveillance"' && break
  sleep 0.1
done
xwininfo -root -tree 2> /dev/null | grep -q '"Lantern Surveillance"' || { echo "no CamWard window"; exit 1; }
# The driver's first picture comes within a fraction of a second; a loaded
# machine takes longer.
for _ in $(seq 1 120); do
  import -window root "$first"
  blue=$(convert "$first" -fuzz 4% -fill black +opaque "#1030A0" -fill white -opaque "#1030A0" -format "%[fx:round(mean*w*h)]" info:)
  [ "$blue" -gt 20000 ] && break
  sleep 0.5
done
echo "camera 1 pixels: $blue"
mkdir -p "$burst"
: > "$burst/times"
for i in $(seq 1 12); do
  now=$(date +%s.%N)
  import -window root "$burst/shot-$i.png"
  echo "$now shot-$i.png" >> "$burst/times"
done
