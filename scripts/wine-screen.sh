# The window tests' common part, sourced by scripts/window-test,
# scripts/old-files-window-test and scripts/exe-wine-test after they set `me`
# (their name): a virtual screen, Wine on it in the build's prefix, and the
# steps of one program's run: start it and wait for its window, press keys,
# take a screenshot that shows something, check that its buttons show their
# labels, close it with Esc and check that it ends with exit code 0.
# Sets build (build/windows), tmp (a temporary folder, removed on exit) and
# WINEPREFIX; each run sets window and wine_pid.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
: "${me:?the script sets me, its name, before it sources this}"
build=$PWD/build/windows

fail() { echo "$me: $*" >&2; exit 1; }
tmp=$(mktemp -d)
xvfb_pid='' wine_pid='' window=''
screen_cleanup() {
  [ -z "$wine_pid" ] || kill "$wine_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap screen_cleanup EXIT

# A virtual screen on the first free display number, which Xvfb writes to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
DISPLAY=:$(head -n1 "$tmp/display")
export DISPLAY

# The same prefix and settings as scripts/wine-run, but with the screen.
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;netsh.exe=n"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
# A wineserver that earlier runs left in this prefix (it lingers a few
# seconds after its last program) serves a desktop without this screen, and a
# window started under it never opens: end it first.
wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || /usr/lib/wine/wineserver -w 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || /usr/lib/wine/wineserver -w || true
fi

# start_program EXE [ARG...]: starts the program and waits up to 60 seconds
# for its window, named Brindlemoor.
start_program() {
  "$wine" "$@" >"$tmp/wine.log" 2>&1 &
  wine_pid=$!
  window=
  for _ in $(seq 120); do
    window=$(xdotool search --name '^Brindlemoor$' 2>/dev/null | head -n1) && [ -n "$window" ] && break
    if ! kill -0 "$wine_pid" 2>/dev/null; then
      local code=0
      wait "$wine_pid" || code=$?
      wine_pid=
      fail "the program ended (exit code $code) before its window opened: $(cat "$tmp/wine.log")"
    fi
    sleep 0.5
  done
  [ -n "$window" ] || fail "no window named Brindlemoor within 60 seconds"
}

# press KEY: the key in the program's window.
press() {
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" || true
  xdotool key --window "$window" "$1"
}

# screenshot PNG [UNLIKE_PNG]: the window draws itself after it appears (and
# after a change of page): takes pictures, for up to 20 seconds, until one
# shows more than a few colours (text, icon, buttons), is the same as the one
# before (nothing is still moving but what moves by itself: see
# moving_pixels) and, when UNLIKE_PNG is given, differs from that picture.
screenshot() {
  local shot=$1 unlike=${2:-} colours=0 last=$tmp/last.png settled=
  rm -f "$last"
  for _ in $(seq 40); do
    import -window root "$shot"
    colours=$(convert "$shot" -format '%k' info:)
    if [ "$colours" -gt 16 ] && [ -f "$last" ] && same "$shot" "$last" &&
      { [ -z "$unlike" ] || ! same "$shot" "$unlike"; }; then
      settled=1
      break
    fi
    cp "$shot" "$last"
    sleep 0.5
  done
  [ "$colours" -gt 16 ] || fail "the screenshot $shot shows only $colours colours"
  [ -n "$settled" ] || fail "the screenshot $shot did not settle${unlike:+ on a picture unlike $unlike}"
  echo "$me: window $window, screenshot $shot with $colours colours" >&2
}

# button_row PNG ROW_PNG: the bottom 60 pixels of the screenshot's window,
# which hold only the buttons, cropped into ROW_PNG; prints the window's width.
button_row() {
  local ww wh wx wy
  read -r ww wh wx wy <<<"$(convert "$1" -trim -format '%w %h %X %Y' info:)"
  convert "$1" -crop "${ww}x60+$((wx))+$((wy + wh - 60))" +repage "$2"
  echo "$ww"
}

# buttons_fit PNG COUNT: the COUNT buttons in the screenshot's window show
# their whole labels: in the window's bottom 60 pixels (the buttons' row),
# each button's frame (grey, or blue for the default button) has its two
# upright sides whole, and no pixel within 3 pixels inside either side is
# other than the face. (A label that reaches its frame joins a side to it.)
buttons_fit() {
  local shot=$1 count=$2 row=$tmp/row.png sides=() i left top height right x colours
  button_row "$shot" "$row" >/dev/null
  # The sides: frame pixels one wide and more than 20 high, left to right.
  mapfile -t sides < <(convert "$row" -fill '#AEAEAE' -opaque '#3096FA' \
    -fill black +opaque '#AEAEAE' -fill white -opaque '#AEAEAE' \
    -define connected-components:verbose=true -connected-components 8 null: |
    sed -En 's/^ *[0-9]+: 1x([0-9]+)\+([0-9]+)\+([0-9]+) .*(gray\(255\)|\(255,255,255\))$/\2 \3 \1/p' |
    awk '$3 > 20' | sort -n)
  [ ${#sides[@]} = $((2 * count)) ] ||
    fail "$shot shows ${#sides[@]} whole sides of button frames, not those of $count buttons: a label is cut"
  for ((i = 0; i < ${#sides[@]}; i += 2)); do
    read -r left top height <<<"${sides[i]}"
    read -r right _ _ <<<"${sides[i + 1]}"
    for x in $((left + 1)) $((right - 3)); do
      colours=$(convert "$row" -crop "3x$height+$x+$top" +repage -format '%k' info:)
      [ "$colours" = 1 ] || fail "a button's label in $shot reaches its frame at x $x: it is cut"
    done
  done
  echo "$me: the $count buttons in $shot show their whole labels" >&2
}

# same A B: whether the two pictures differ in no more than moving_pixels
# pixels (0 unless the caller sets it, for instance to let the busy window's
# marquee move).
moving_pixels=0
same() {
  local differ
  differ=$(compare -metric AE "$1" "$2" null: 2>&1) || true
  [[ $differ =~ ^[0-9]+$ ]] && [ "$differ" -le "$moving_pixels" ]
}

# close_program: Esc is the close button; the program must end, with exit
# code 0, within 30 seconds.
close_program() {
  press Escape
  for _ in $(seq 60); do kill -0 "$wine_pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$wine_pid" 2>/dev/null; then fail "the program is still running 30 seconds after Esc"; fi
  local code=0
  wait "$wine_pid" || code=$?
  wine_pid=
  [ "$code" = 0 ] || fail "the program ended with exit code $code: $(cat "$tmp/wine.log")"
  echo "$me: the window closed and the program ended with exit code 0" >&2
}
