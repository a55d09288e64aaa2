#!/bin/bash
# Installs what is missing, builds when a source changed, and starts harbell. Without a display it
# runs under Xvfb with the virtual audio device. As soon as its REST service answers, says where,
# with the address that opens the page in a browser.
# Arguments go to harbell (for example: scripts/run.sh -c).
#   HARBELL_BUILD_DIR   build folder (default: build/ at the root)
#   HARBELL_VIRTUAL_RATES, HARBELL_VIRTUAL_PACING, HARBELL_VIRTUAL_CAPTURE   the virtual device
# On a built tree nothing here waits for a package manager or a build tool: a stamp says the
# packages are in, file times say the program is up to date, and the virtual display starts while
# those checks run.
# Under load each program started costs 50-250 ms, so the path to harbell on a built tree starts
# none but Xvfb: the checks and the display's cookie are made with shell built-ins.
set -euo pipefail
here="${BASH_SOURCE[0]%/*}"
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
CDPATH= cd "$here/.." && root="$PWD" && CDPATH= cd "$OLDPWD"
build="${HARBELL_BUILD_DIR:-$root/build}"
export AVAHI_COMPAT_NOWARN=1

# --- The virtual display ------------------------------------------------------------------------
# Xvfb is started here rather than through xvfb-run: it picks a free display itself and says which
# one as soon as it accepts clients (-displayfd), and without GLX, which nothing here uses (the
# page is drawn in software), it is ready in about half the time. harbell does not wait for it:
# it is started at once with the read end of that pipe (HARBELL_DISPLAY_FD) and takes the display
# number itself before it opens the display, so loading the program and starting the server
# overlap. If the server fails, harbell finds the pipe closed and ends, and its log is shown. Clients need the server's
# cookie: the authority file holds one entry for any display on this host (family "wild", no
# display number), written directly, so no xauth run is needed before or after the server picks
# its display. The cookie is 128 bits from the kernel's random source ($SRANDOM).
xvfb=""
xfiles=""
xfd=""
# The run command ends as soon as harbell has. Xvfb keeps nothing, so once harbell has ended it is
# killed outright: a TERM took it seconds under load (20 s once, waiting for events while
# harbell's connections closed), and the run command ended 1.6-3.6 s after a harbell that ended in
# half a second. Nothing after harbell's end starts a program (each costs 50-250 ms under load):
# the pauses below are reads with a time-out on a pipe that never gets data ($pause).
# Whether a child still runs is read from /proc (a zombie has ended), not learnt from a wait:
# bash can lose the end of a child that ends while the signal's trap runs, and a wait for it then
# blocks until some other child changes. Loaded runs found this script so, in the wait for the
# watcher below (which had ended as the quit came), with Xvfb, which had had no signal, its only
# other child. So nothing here waits for a child that may have ended unseen while another runs:
# harbell's and the watcher's ends are watched, Xvfb is stopped, and only then is harbell's
# status collected.
running() {
  local stat
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}
pause=""
pause_briefly() {
  if [ -n "$pause" ]; then read -r -t 0.01 -u "$pause" _ || true; else sleep 0.01; fi
}
# Kills a child that keeps nothing and waits (for the kernel's end of it, a few milliseconds).
end_child() {
  kill -KILL "$1" 2>/dev/null || true
  while running "$1"; do pause_briefly; done
  wait "$1" 2>/dev/null || true
}
stop_xvfb() {
  if [ -n "$xvfb" ]; then
    end_child "$xvfb"
    xvfb=""
  fi
  [ -z "$xfiles" ] || rm -f "$xfiles.Xauthority" "$xfiles.xvfb.log"
}
trap stop_xvfb EXIT
start_xvfb() {
  xfiles="${TMPDIR:-/tmp}/harbell-run.$$.$SRANDOM"
  export XAUTHORITY="$xfiles.Xauthority"
  local cookie="" i
  for i in 1 2 3 4; do printf -v cookie '%s%08x' "$cookie" "$SRANDOM"; done
  local bytes="" k
  for ((k = 0; k < 32; k += 2)); do bytes+="\\x${cookie:k:2}"; done
  # family 0xffff (any address), address and display number empty, then name and data.
  # Readable by this user only, and never written through a file that was there before.
  ( umask 077 && set -o noclobber && printf "\\xff\\xff\\x00\\x00\\x00\\x00\\x00\\x12MIT-MAGIC-COOKIE-1\\x00\\x10$bytes" > "$XAUTHORITY" )
  # The display number goes into a pipe that harbell reads; Xvfb's own messages go to a log.
  exec {xfd}< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -extension GLX -auth "$XAUTHORITY" \
                  2>"$xfiles.xvfb.log")
  xvfb=$!
}
headless=0
[ -n "${DISPLAY:-}" ] || headless=1
# On a machine that has the tools already, the display starts while the checks below run.
if [ "$headless" = 1 ] && command -v Xvfb >/dev/null; then
  start_xvfb
fi

# --- Packages and build -------------------------------------------------------------------------
# setup.sh's own stamp check, made here so that a ready machine does not even start a second shell.
setup_stamp="${HARBELL_SETUP_STAMP:-$root/.cache/setup.stamp}"
if ! { [ -f "$setup_stamp" ] && [ "$setup_stamp" -nt "$root/scripts/setup.sh" ] &&
       [ "$setup_stamp" -nt /var/lib/dpkg/status ]; }; then
  bash "$root/scripts/setup.sh"
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Build only when a source is newer than the program (or than the last build this script made).
program="$build/bin/harbell"
built_stamp="$build/.run-built"
reference="$program"
[ -f "$built_stamp" ] && [ "$built_stamp" -nt "$program" ] && reference="$built_stamp"
# Walked by the shell (a few hundred files): cheaper than starting find under load.
source_changed() {
  local f
  shopt -s globstar nullglob
  for f in "$root/CMakeLists.txt" "$root"/src/** "$root"/web/** "$root"/cmake/**; do
    if [ "$f" -nt "$reference" ]; then
      shopt -u globstar nullglob
      return 0
    fi
  done
  shopt -u globstar nullglob
  return 1
}
if [ ! -x "$program" ] || [ ! -f "$build/CMakeCache.txt" ] || source_changed; then
  # Runs started together on one build folder (test suites beside each other) build one after the
  # other: the later one then finds the program up to date. Each keeps a stamp of its own until its
  # build ended (with one shared name, the first to finish took the other's, whose run then ended).
  mkdir -p "$build"
  exec {build_lock}>"$build/.run-build.lock"
  flock "$build_lock"
  # Configure once; later builds re-run the configuration themselves when a CMakeLists changes.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    # The compiler scripts/test.sh configures the same tree with.
    CC="${CC:-clang}" CXX="${CXX:-clang++}" \
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${HARBELL_BUILD_TYPE:-Release}" ${HARBELL_CMAKE_ARGS:-} >/dev/null
  fi
  # The stamp's time is taken before the build, so a file changed during the build counts next time.
  touch "$built_stamp.$$"
  cmake --build "$build" --parallel "${HARBELL_JOBS:-$(nproc)}" --target harbell
  mv -f "$built_stamp.$$" "$built_stamp"
  exec {build_lock}>&-
fi

# --- harbell --------------------------------------------------------------------------------------
if [ "$headless" = 1 ]; then
  # Headless: a virtual X display for the window and its page, the virtual device for sound.
  export HARBELL_VIRTUAL_RATES="${HARBELL_VIRTUAL_RATES:-44100,48000,88200,96000,176400,192000}"
  export HARBELL_VIRTUAL_PACING="${HARBELL_VIRTUAL_PACING:-realtime}"
  echo "run: no display; harbell runs under Xvfb with the virtual audio device"
  [ -n "$xvfb" ] || start_xvfb
  HARBELL_DISPLAY_FD="$xfd" "$program" "$@" &
  harbell=$!
  exec {xfd}<&-
else
  "$program" "$@" &
  harbell=$!
fi

# A pipe that never gets data: reading it with a time-out is a pause that starts no program.
exec {pause}<> <(:)

# The quit request goes to harbell itself, which then ends.
quit_requested=0
quit_harbell() { quit_requested=1; kill -TERM "$harbell" 2>/dev/null || true; }
trap quit_harbell TERM INT HUP

# The REST port (35699-35708) whose listening socket this harbell holds, in $port. Shell built-ins
# only, so the frequent look-ups start no program: the listening sockets (state 0A) come from
# /proc/net/tcp, read in blocks by mapfile (read line by line, the kernel rebuilds the table for
# every read); a candidate counts only when one of harbell's descriptors is that socket (its number
# is the "ino:" line of /proc/<pid>/fdinfo), so a harbell of another user or test is never taken
# for it.
holds_socket() {
  local info line
  local -a lines
  for info in "/proc/$harbell/fdinfo/"*; do
    { mapfile -t lines < "$info"; } 2>/dev/null || continue
    for line in "${lines[@]}"; do
      [[ "$line" == ino:* ]] && [ "${line//[^0-9]/}" = "$1" ] && return 0
    done
  done
  return 1
}
# The kernel lists listening sockets first: only the table's head is read (a busy machine has
# thousands of other lines, and splitting each in the shell took 100-300 ms a look-up), and the
# whole table only when its head holds nothing but listening sockets.
scan_listening() {
  local line candidate
  local -a fields
  for line in "${lines[@]:1}"; do
    fields=($line)
    [ "${fields[3]:-}" = 0A ] || return 0
    candidate=$((16#${fields[1]##*:}))
    if [ "$candidate" -ge 35699 ] && [ "$candidate" -le 35708 ] && { [ -z "$port" ] || [ "$candidate" -lt "$port" ]; } &&
       holds_socket "${fields[9]}"; then
      port="$candidate"
    fi
  done
  return 1
}
find_port() {
  local table
  local -a lines
  port=""
  for table in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$table" ] || continue
    mapfile -t -n 64 lines < "$table"
    if ! scan_listening && [ "${#lines[@]}" -eq 64 ]; then
      mapfile -t lines < "$table"
      scan_listening || true
    fi
  done
}

# Any HTTP reply counts as an answer.
answers_http() {
  local line=""
  { exec 5<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /heartbeat HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&5
  read -r -t 2 line <&5 || true
  exec 5<&- 5>&-
  [[ "$line" == HTTP/* ]]
}

# The address that opens the page: the page file with the port and the key without which the
# service serves no browser. harbell keeps it, readable by this user only, beside its settings.
config="${XDG_CONFIG_HOME:-}"
[[ "$config" == /* ]] || config="$HOME/.config"
address_file="$config/Harbell/page-address"
# The address in $address once harbell has written it for $port (empty while it has not).
page_address() {
  local line=""
  address=""
  { read -r line < "$address_file"; } 2>/dev/null || return 0
  if [[ "$line" == *[?\&]port=$port || "$line" == *[?\&]port=$port\&* ]] && [[ "$line" == *pagekey=* ]]; then
    address="$line"
  fi
}

(
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$harbell" 2>/dev/null || exit 0
    find_port
    if [ -n "$port" ] && answers_http "$port"; then
      # The window writes the page's address as it opens the page, about when the service opens.
      address_deadline=$((SECONDS + 20))
      page_address
      while [ -z "$address" ] && [ "$SECONDS" -lt "$address_deadline" ] && kill -0 "$harbell" 2>/dev/null; do
        read -r -t 0.1 -u "$pause" _ || true
        page_address
      done
      if [ -n "$address" ]; then
        echo "run: REST service listening on http://127.0.0.1:$port/ (page: $address)"
      else
        echo "run: REST service listening on http://127.0.0.1:$port/ (page: the address harbell keeps in $address_file)"
      fi
      exit 0
    fi
    read -r -t 0.02 -u "$pause" _ || true
  done
  echo "run: no REST service is listening on ports 35699-35708"
) &
watcher=$!

status=0
wait "$harbell" || status=$?
# A trapped quit request interrupts the first wait. harbell then ends within its own bound: its end
# is watched, and Xvfb stopped, before its status is collected (see running above).
if [ "$quit_requested" = 1 ]; then
  while running "$harbell"; do pause_briefly; done
  stop_xvfb
  status=0
  wait "$harbell" || status=$?
fi
if [ "$status" != 0 ] && [ -n "$xvfb" ] && ! kill -0 "$xvfb" 2>/dev/null; then
  echo "run: Xvfb did not start:" >&2
  cat "$xfiles.xvfb.log" >&2
fi
# The watch above keeps nothing either: ended now, so that nothing the run command started
# outlives it.
end_child "$watcher"
exit "$status"
