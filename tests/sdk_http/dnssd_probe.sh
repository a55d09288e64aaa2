#!/bin/sh
# Runs inside a loopback-only network namespace and a private mount namespace (the caller starts
# it with `ip netns exec <ns> unshare --mount --propagation private`): a private system D-Bus and
# an Avahi daemon that multicast only on lo, then sdk_test_host, then avahi-browse.
#   dnssd_probe.sh <sdk_test_host> <work folder>
# Writes host.log, avahi.log and browse.txt into the work folder. Everything it starts is stopped
# before it exits, also on failure. Mounts are private to this namespace: the machine's own
# /run/dbus and /run/avahi-daemon are never touched.
set -u
HOST_BIN=$1
WORK=$2
DBUS_PID=
AVAHI_PID=
HOST_PID=

cleanup() {
    [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null
    [ -n "$AVAHI_PID" ] && kill "$AVAHI_PID" 2>/dev/null
    [ -n "$DBUS_PID" ] && kill "$DBUS_PID" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT INT TERM

wait_for() { # file text seconds
    i=0
    while [ $i -lt $(($3 * 10)) ]; do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

ip link set lo up || exit 10
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus || exit 11
mount -t tmpfs tmpfs /run/avahi-daemon || exit 11

cat > "$WORK/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

dbus-daemon --system --fork --print-pid > "$WORK/dbus.pid" || exit 12
DBUS_PID=$(cat "$WORK/dbus.pid")
avahi-daemon -f "$WORK/avahi-daemon.conf" --no-rlimits --no-chroot > "$WORK/avahi.log" 2>&1 &
AVAHI_PID=$!
wait_for "$WORK/avahi.log" "Server startup complete" 15 || exit 13

# The host waits on its standard input for commands; keep it open while it serves.
mkfifo "$WORK/host.in" || exit 15
AVAHI_COMPAT_NOWARN=1 "$HOST_BIN" --port 0 --bind 127.0.0.1 < "$WORK/host.in" > "$WORK/host.log" 2>&1 &
HOST_PID=$!
exec 3> "$WORK/host.in"
wait_for "$WORK/host.log" "@@PUBLISHED" 15 || exit 14

timeout 15 avahi-browse -r -t -p _veloraplayer._tcp > "$WORK/browse.txt" 2>&1
exit 0
