#!/bin/bash
# Installs what is missing, builds, and starts harbell. Without a display it runs under Xvfb
# with the virtual audio device. Once it is up, says where its REST service listens.
# Arguments go to harbell (for example: scripts/run.sh -c).
#   HARBELL_BUILD_DIR   build folder (default: build/ at the root)
#   HARBELL_VIRTUAL_RATES, HARBELL_VIRTUAL_PACING, HARBELL_VIRTUAL_CAPTURE   the virtual device
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${HARBELL_BUILD_DIR:-$root/build}"

bash "$root/scripts/setup.sh"

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Configure once; later builds re-run the configuration themselves when a CMakeLists changes.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${HARBELL_BUILD_TYPE:-Release}" ${HARBELL_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" --parallel "${HARBELL_JOBS:-$(nproc)}" --target harbell

export AVAHI_COMPAT_NOWARN=1
if [ -z "${DISPLAY:-}" ]; then
  # Headless: a virtual X display for the window and its page, the virtual device for sound.
  export HARBELL_VIRTUAL_RATES="${HARBELL_VIRTUAL_RATES:-44100,48000,88200,96000,176400,192000}"
  export HARBELL_VIRTUAL_PACING="${HARBELL_VIRTUAL_PACING:-realtime}"
  echo "run: no display; harbell runs under Xvfb with the virtual audio device"
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bin/harbell" "$@" &
else
  "$build/bin/harbell" "$@" &
fi
launcher=$!

# The quit request goes to harbell itself; it then ends and so does the launcher.
quit_requested=0
quit_harbell() { quit_requested=1; pkill -TERM -P "$launcher" -x harbell 2>/dev/null || kill -TERM "$launcher" 2>/dev/null || true; }
trap quit_harbell TERM INT

# Where the REST service listens: the first of its ports (35699-35708) held by this harbell.
(
  for _ in $(seq 1 40); do
    sleep 0.5
    kill -0 "$launcher" 2>/dev/null || exit 0
    # This run's harbell: the launcher itself, or its child under xvfb-run.
    hpid="$(pgrep -P "$launcher" -x harbell 2>/dev/null | head -1 || true)"
    [ -n "$hpid" ] || hpid="$launcher"
    port="$(ss -ltnpH 2>/dev/null | grep "\"harbell\",pid=$hpid," | awk '{print $4}' | sed 's/.*://' \
            | awk '$1 >= 35699 && $1 <= 35708' | sort -n | head -1 || true)"
    if [ -n "$port" ]; then
      echo "run: REST service listening on http://127.0.0.1:$port/ (page: $build/bin/index.html)"
      exit 0
    fi
  done
  echo "run: no REST service is listening on ports 35699-35708 (page: $build/bin/index.html)"
) &

status=0
wait "$launcher" || status=$?
# A trapped quit request interrupts the first wait; the second one gives harbell's own end.
if [ "$quit_requested" = 1 ]; then
  status=0
  wait "$launcher" || status=$?
fi
exit "$status"
