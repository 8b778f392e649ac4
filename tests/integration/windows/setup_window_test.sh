#!/bin/bash
# The installer's progress window under wine on the session's virtual
# display, through the demonstration (it changes nothing on the machine):
# keys are ignored while a run goes on, the finished box closes by itself,
# after a failure "Open log" leaves it open and Close, Enter and Escape close
# it. Screenshots of the copying step, the finished and the failed box in
# German and in English stay in OUTDIR; each shows its state's colours, and
# the finished and the failed box differ between the languages (their text)
# while a second English finished box equals the first.
#   setup_window_test.sh WINE_RUN DEFAULT_PREFIX SETUP_EXE OUTDIR
set -euo pipefail
wine_run="$1" prefix="$2" exe="$3" out="$4"
[ -n "${DISPLAY:-}" ] || { echo "no display: run inside scripts/wine-session.sh"; exit 1; }
[ -f "$exe" ] || { echo "$exe is not built: make test-windows builds it first"; exit 1; }
mkdir -p "$out"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pid=""
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

start() {  # start ARGS...: the demonstration in the background, its log in $out/demo.log
  bash "$wine_run" "$prefix" "$exe" "$@" >"$out/demo.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    win="$(xdotool search --name '^Quorvane' 2>/dev/null | head -1 || true)"
    [ -n "$win" ] && return 0
    sleep 0.1
  done
  fail "no window for $*"
  return 1
}
# ends_within SECONDS: whether the demonstration ended by then.
ends_within() {
  for _ in $(seq 1 $(($1 * 10))); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; pid=""; return 0; }
    sleep 0.1
  done
  return 1
}
# has_colour FILE HEX [FROM_RIGHT]: the colour appears in the window's column
# FROM_RIGHT pixels left of its right edge (default: its centre). 30 lies on
# the bar's last pixels, which only a full bar fills.
has_colour() {
  local geo x w
  geo="$(xdotool getwindowgeometry --shell "$win")"
  w=$(echo "$geo" | sed -n 's/^WIDTH=//p')
  x=$(( $(echo "$geo" | sed -n 's/^X=//p') + ${3:-$((w / 2))} ))
  [ -z "${3:-}" ] || x=$(( $(echo "$geo" | sed -n 's/^X=//p') + w - $3 ))
  local column
  column="$(convert "$1" -crop "1x1024+$x+0" txt:-)"
  grep -qi "$2" <<<"$column"
}

# shot_with FILE HEX SECONDS: screenshots until one shows a full bar of the
# colour (the demonstration's pace follows the machine's load, so no fixed
# pause).
shot_with() {
  for _ in $(seq 1 $(($3 * 4))); do
    import -window root "$1"
    has_colour "$1" "$2" 30 && return 0
    sleep 0.25
  done
  return 1
}

# text_of FILE: the window's part below the bar (its text and buttons; the
# bar's shimmer moves) of a screenshot, as FILE.text.png.
text_of() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  convert "$1" -crop "${WIDTH}x$((HEIGHT - 200))+${X}+$((Y + 200))" +repage "$1.text.png"
}
# differing A B: the number of pixels in which the two texts differ, or a
# message when their sizes do.
differing() { compare -metric AE "$1.text.png" "$2.text.png" null: 2>&1 || true; }

# A run in progress: Enter and Escape are ignored; the box closes by itself.
finished_run() {  # finished_run LANG SHOT
  start -demo -lang "$1" || return 0
  sleep 0.7
  import -window root "$out/copying-$1.png"
  has_colour "$out/copying-$1.png" "#FFFFFF" || fail "$1: the copying step shows no window"
  xdotool key Return; xdotool key Escape
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "$1: Enter or Escape closed a running box"
  shot_with "$2" "#044F76" 30 || fail "$1: the finished box shows no full blue bar"
  text_of "$2"
  ends_within 10 || fail "$1: the finished box did not close by itself"
}
for lang in de en; do
  finished_run "$lang" "$out/finished-$lang.png"
  start -demo-fail -lang "$lang" || continue
  shot_with "$out/failed-$lang.png" "#DC2626" 30 || fail "$lang: the failed box shows no red bar"
  sleep 0.5
  import -window root "$out/failed-$lang.png"
  text_of "$out/failed-$lang.png"
  xdotool key Escape
  ends_within 6 || { fail "$lang: Escape did not close the failed box"; kill "$pid" 2>/dev/null || true; pid=""; }
done
finished_run en "$out/finished-en-again.png"
[ "$(differing "$out/finished-en.png" "$out/finished-en-again.png")" = 0 ] ||
  fail "two English finished boxes differ: the comparison of the languages would prove nothing"
for state in finished failed; do
  [ "$(differing "$out/$state-de.png" "$out/$state-en.png")" != 0 ] ||
    fail "the $state box looks the same in German and in English"
done

# A failed run: the buttons act, and each way of closing closes.
for close in "click Close" "key Return" "key Escape"; do
  start -demo-fail -lang de
  shot_with "$out/closing.png" "#DC2626" 30 || fail "the failed box shows no red bar"
  sleep 0.5
  if [ "$close" = "click Close" ]; then
    # "Open log" and "Close": the two buttons at the bottom right, 40 pixels high.
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove --window "$win" $((WIDTH - 24 - 95 - 12 - 60)) $((HEIGHT - 40)) click 1
    sleep 2
    kill -0 "$pid" 2>/dev/null || fail "Open log closed the box"
    grep -q "the log would open here" "$out/demo.log" || fail "Open log did not act"
    xdotool mousemove --window "$win" $((WIDTH - 24 - 45)) $((HEIGHT - 40)) click 1
  else
    xdotool ${close}
  fi
  ends_within 6 || { fail "$close did not close the failed box"; kill "$pid" 2>/dev/null || true; pid=""; }
done
echo "screenshots in $out"
[ "$failures" -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
