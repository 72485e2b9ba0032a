#!/usr/bin/env bash
# pellumo-play driven as a person drives it: in a terminal (tmux) against a real,
# real-time-paced sound server, keys sent and the screen read back.
#   PELLUMO_PLAY: the program; PELLUMO_SOURCE: the source tree (demo song, scripts).
# Exits 77 (skipped) only when tmux is missing.
set -uo pipefail
PLAY=${PELLUMO_PLAY:?}
SRC=${PELLUMO_SOURCE:?}
command -v tmux >/dev/null || { echo "SKIPPED 1 play_tmux_test: tmux is missing"; exit 77; }

work=$(mktemp -d /tmp/pellumo-play-test-XXXXXX)
# Each terminal gets a tmux server of its own: a new session on the socket of a
# server that is still shutting down would go down with it.
terminals=0
T() { tmux -S "$work/tmux-$terminals.sock" -f /dev/null "$@"; }
source "$SRC/scripts/sound-server.sh"
cleanup() {
  T kill-server 2>/dev/null
  stop_sound_server
  rm -rf "$work"
}
trap cleanup EXIT

# The paced server the test script started, or a private one.
if ! pactl info >/dev/null 2>&1; then
  start_sound_server "$work/pulse" || exit 1
fi

# Songs: the demo (six orders of 7.68 s), the demo cut to its first order, the same
# order jumping back to itself after 16 rows (1.92 s once through, then for ever),
# and a file that is no module.
cp "$SRC/assets/demo.mod" "$work/demo.mod"
short="$work/short sóng.mod"  # a name with a space and letters beyond ASCII
cp "$work/demo.mod" "$short"
printf '\001' | dd of="$short" bs=1 seek=950 conv=notrunc status=none
cp "$short" "$work/loop.mod"
pattern=$(od -An -tu1 -j952 -N1 "$short" | tr -d ' ')
printf '\000\000\013\000' | dd of="$work/loop.mod" bs=1 seek=$((1084 + pattern * 1024 + 15 * 16 + 12)) conv=notrunc status=none
echo "no module here" >"$work/bad file.mod"

passed=0
failed=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok - $what"
  else
    failed=$((failed + 1)); echo "FAIL - $what"; echo "--- screen:"; screen; echo "---"
  fi
}
screen() { T capture-pane -p -t play; }
status_line() { screen | grep -E '^(playing|paused) ' | tail -1; }
# Waits up to $2 seconds for the screen to match the extended regular expression $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    screen | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
count() { screen | grep -cE -- "$1"; }
cursor_visible() { [ "$(T display -p -t play '#{cursor_flag}')" = 1 ]; }
# What the player left the terminal in is shown by the shell that started it: a plain
# sh, which (unlike an interactive shell) repairs nothing itself, and ignores Ctrl-C
# so that it goes on after the player (whose own handler replaces the ignoring).
terminal_restored() {  # line editing and echo back on, the cursor shown
  wait_for '^icanon echo ?$' 5 && cursor_visible
}
quote() { local a; for a in "$@"; do printf "'%s' " "${a//\'/\'\\\'\'}"; done; }  # for any POSIX shell
start() {  # start ARGS...: a fresh terminal running pellumo-play ARGS, then its exit status
  T kill-server 2>/dev/null
  terminals=$((terminals + 1))
  T new-session -d -s play -x 120 -y 24 -c "$work" \
    "trap '' INT; $(quote "$PLAY" "$@") $input; echo EXIT=\$?; stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' '; echo; exec sleep 600"
  input=
}
input=  # start_from FILE ARGS...: as start, with standard input from FILE
start_from() { input="<$(quote "$1")"; shift; start "$@"; }
# Waits up to $3 seconds for at least $2 lines on the screen to match $1.
wait_count() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    [ "$(count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# ---- one file after another; a bad one skipped; a song that loops for ever ends ----
start "short sóng.mod" "bad file.mod" loop.mod
check "the first song plays with its facts on the status line" \
  wait_for '^\[1/3\] short s.+ng\.mod' 10
check "status line: name, format, order/row, time, volume, CPU" \
  wait_for '^playing Pellumo demo \| MOD \| order 0/1 row +[0-9]+ \| 0:0[0-9] / 0:07 \| volume 100% \| CPU [0-9.]+%' 5
first=$(status_line); sleep 1.2; second=$(status_line)
check "the status line updates in place (one line, new figures)" \
  eval '[ "$first" != "$second" ] && [ "$(count "^(playing|paused) ")" = 1 ]'
check "the unloadable file is reported with the engine's error" \
  wait_for "bad file\.mod: module format not recognised \(engine error 41\)" 15
check "then the next file plays" wait_for '^\[3/3\] loop\.mod' 10
SECONDS=0
check "the looping song ends after once through and the player exits (status 1: a file failed)" \
  wait_for '^EXIT=1$' 10
check "...within a few seconds of its 1.92 s" eval '[ $SECONDS -le 6 ]'
check "the terminal is restored at the end" terminal_restored

# ---- the modules an archive holds, in turn ----
(cd "$work" && cp "short sóng.mod" one.mod && cp loop.mod two.mod && zip -q set.zip one.mod "bad file.mod" two.mod)
start set.zip
check "an archive's first module plays, named by the archive and its name inside" \
  wait_for '^\[1/1\] set\.zip: one\.mod$' 10
check "the file inside that is no module is left out, and said so" \
  wait_for 'set\.zip: 1 of its 3 files are no modules; left out' 5
check "then its next module" wait_for '^\[1/1\] set\.zip: two\.mod$' 15
check "and the player exits after the archive's last module (status 0)" wait_for '^EXIT=0$' 10

# ---- keys ----
start demo.mod "short sóng.mod"
wait_for '^playing Pellumo demo \| MOD \| order 0/6' 10
T send-keys -t play Right
check "Right: the next order, and the time of its start" wait_for '\| order 1/6 row +[0-9]+ \| 0:0[78] / 0:46' 5
T send-keys -t play Left
check "Left: the order before" wait_for '\| order 0/6 row +[0-9]+ \| 0:0[0-2] / 0:46' 5
T send-keys -t play Space
check "Space pauses" wait_for '^paused ' 5
first=$(status_line); sleep 1.2; second=$(status_line)
check "...and the position stands still" eval '[ "$first" = "$second" ]'
T send-keys -t play Space
check "Space resumes" wait_for '^playing ' 5
sleep 1.2
check "...and the position moves on" eval '[ "$(status_line)" != "$second" ]'
T send-keys -t play - -
check "- lowers the volume" wait_for '\| volume  90% \|' 5
T send-keys -t play +
check "+ raises it" wait_for '\| volume  95% \|' 5
T send-keys -t play n
check "n: the next file" wait_for '^\[2/2\] short s.+ng\.mod' 10
check "...at the same volume" wait_for 'order 0/1 .* \| volume  95% \|' 5
T send-keys -t play p
# The first song's lines are still on the screen: wait for the second "[1/2]" line
# and a status line of the first song after it.
back_to_first() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(count '^\[1/2\] demo\.mod')" = 2 ] &&
      status_line | grep -qE '^playing Pellumo demo \| MOD \| order 0/6' && return 0
    sleep 0.1
  done
  return 1
}
check "p: the file before" back_to_first
T send-keys -t play q
check "q quits with status 0" wait_for '^EXIT=0$' 5
check "the terminal is restored after q" terminal_restored

# ---- a module of three songs (1.92 s each): all in turn, or one; n goes to the next ----
# The short song's three orders, each ending on a jump: back to itself (orders 0 and
# 1) or a break past the list's end (order 2).
cp "$SRC/assets/demo.mod" "$work/three.mod"
printf '\003' | dd of="$work/three.mod" bs=1 seek=950 conv=notrunc status=none
printf '\000\001\002' | dd of="$work/three.mod" bs=1 seek=952 conv=notrunc status=none
for p in 0 1 2; do
  case $p in 0) e='\000\000\013\000' ;; 1) e='\000\000\013\001' ;; 2) e='\000\000\015\000' ;; esac
  printf "$e" | dd of="$work/three.mod" bs=1 seek=$((1084 + p * 1024 + 15 * 16 + 12)) conv=notrunc status=none
done
start three.mod
check "a module of several songs plays its first" wait_for '^\[1/1\] three\.mod \(song 1 of 3\)' 10
check "...with the song on the status line" wait_for '^playing Pellumo demo \| MOD \| song 1/3 \| order 0/3' 5
check "then the second, from its own order" wait_for '^playing .*\| song 2/3 \| order 1/3' 6
T send-keys -t play n
check "n: the next song of the module" wait_for '^playing .*\| song 3/3 \| order 2/3' 5
check "after the last song the player exits" wait_for '^EXIT=0$' 8

start --subsong 2 three.mod demo.mod
check "--subsong 2 plays that song alone" wait_for '^playing .*\| song 2/3 \| order 1/3' 10
check "...and a module without a second is reported" wait_for 'demo\.mod: there is no song 2: the module holds 1' 10
check "...the rest played, exit status 1" wait_for '^EXIT=1$' 10

# ---- folders and playlists; shuffle and repeat ----
mkdir -p "$work/folder/sub" "$work/lists" "$work/empty"
cp "$work/loop.mod" "$work/folder/b.mod"
cp "$work/loop.mod" "$work/folder/sub/c.mod"
cp "$work/loop.mod" "$work/folder/a.mod"
echo "not a module" >"$work/folder/notes.txt"
start folder empty
check "a folder: its modules in name order, subfolders too" wait_for '^\[1/3\] folder/a\.mod' 10
check "...the empty folder is named" wait_for 'empty: the folder holds no modules' 5
check "...then b and sub/c" wait_for '^\[3/3\] folder/sub/c\.mod' 10
check "...and no other file of the folder" eval '[ "$(count "notes")" = 0 ]'
wait_for '^EXIT=' 8

printf '#EXTM3U\n../folder/b.mod\nmissing.mod\nlist.pls\n' >"$work/lists/list.m3u"
printf '[playlist]\nFile1=../folder/sub/c.mod\nFile2=list.m3u\nNumberOfEntries=2\n' >"$work/lists/list.pls"
start --repeat 1 lists/list.m3u
check "M3U: a missing entry is named" wait_for 'list\.m3u: lists/missing\.mod: No such file' 10
check "...a list that names itself too" wait_for 'the playlist names itself' 5
check "M3U and the PLS it names play, relative to their folder" wait_for '^\[2/2\] lists/\.\./folder/sub/c\.mod' 10
check "...the status line shows the repeat" wait_for '\| CPU [0-9.]+% \| repeat 1$' 5
check "--repeat 1: the list plays again" eval 'wait_for "CPU [0-9.]+%$" 10 && [ "$(count "^\[1/2\] lists/\.\./folder/b\.mod")" = 2 ]'
check "...then the player exits (status 1: an entry was missing)" wait_for '^EXIT=1$' 10

start --shuffle --repeat -1 folder
check "--shuffle and --repeat -1 show on the status line" wait_for '\| CPU [0-9.]+% \| shuffle \| repeat$' 10
check "the list goes round again after its third file" wait_count '^\[1/3\] ' 2 15
check "...and again (for ever)" wait_count '^\[1/3\] ' 3 15
T send-keys -t play s r
check "s and r switch shuffle and repeat off (gone from the status line)" wait_for '\| CPU [0-9.]+%$' 5
T send-keys -t play i
check "i shows the sample names" wait_for '^ +Samples:' 5
check "...one a line" wait_for '^ +6 pad$' 5
T send-keys -t play q
wait_for '^EXIT=0$' 5

printf '%s\n' "$work/folder/a.mod" "$work/folder/b.mod" >"$work/names.txt"
start_from "$work/names.txt" -
check "- reads the list from standard input" wait_for '^\[1/2\] .*folder/a\.mod' 12
T send-keys -t play n
check "...the keys still come from the terminal" wait_for '^\[2/2\] .*folder/b\.mod' 5
check "...and it exits after the list" wait_for '^EXIT=0$' 8

# ---- a start time, a device by the name pellumo-devices lists, another rate ----
start --start 0:10 --device pulse --rate 48000 demo.mod
check "--start 0:10 starts the song there (on the device named, at 48000 Hz)" \
  wait_for '^playing Pellumo demo \| MOD \| order 1/6 row +[0-9]+ \| 0:(09|1[0-2]) / 0:46' 10
T send-keys -t play q
check "...and q still quits with status 0" wait_for '^EXIT=0$' 5
start --device "no such device" demo.mod
check "--device with a name no device has is refused" wait_for 'no output device no such device; pellumo-devices lists them' 5
check "...with status 1" wait_for '^EXIT=1$' 5

# ---- signals ----
start demo.mod
wait_for '^playing ' 10
T send-keys -t play C-c
check "Ctrl-C ends the player (status 130)" wait_for '^EXIT=130$' 5
check "the terminal is restored after Ctrl-C" terminal_restored

start demo.mod
wait_for '^playing ' 10
pid=$(ps -o pid= --ppid "$(T display -p -t play '#{pane_pid}')" | tr -d ' ')
kill -TERM "$pid"
check "SIGTERM ends the player (status 143)" wait_for '^EXIT=143$' 5
check "the terminal is restored after SIGTERM" terminal_restored

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
