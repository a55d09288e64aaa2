#!/usr/bin/python3
"""A stranger holding connections cannot stall the program's REST service, tried against harbell
started as a user starts it (scripts/run.sh, headless, on the virtual device writing a capture):

- a client on another host (a network namespace of the test's own, joined to this one by a veth
  pair with addresses chosen here) opens as many idle connections as it can, more than the
  program has descriptors, and opens new ones as fast as they are ended, for a while;
- meanwhile this computer's page (its status poll, with the page key) and getHeartbeat are asked
  again and again, and so are a remote's, paired from a host of its own and keeping its
  connection open: each answers within 3 s (a ceiling for liveness, not a speed goal);
- playback goes on (the capture keeps growing at the device's rate), the program never runs out
  of descriptors and uses less than one core on average.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespace only. Without the rights to make a namespace the test is skipped with a line that says
so. Usage: stall_e2e.py <source dir> <build dir>
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402
import stranger_harness as sh  # noqa: E402  (the run, the namespace, the watch of the page)

check = pe.check
ATTACK_SECONDS = 25
CEILING = 3.0

# Runs inside the namespace: holds as many connections to the service as it can and opens a new
# one for each that is ended; prints how many it holds now and then, and the most it held.
HOLDER = r'''
import os, resource, selectors, socket, sys, time
address, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
want = hard - 64
selector = selectors.DefaultSelector()
held, opened, most, end = 0, 0, 0, time.time() + seconds
def open_one():
    global held, opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((address, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    selector.register(s, selectors.EVENT_READ)
    held += 1
    opened += 1
    return True
last = 0
while time.time() < end:
    while held < want and open_one():
        if held % 500 == 0:
            break
    for key, _ in selector.select(timeout=0.01):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b''
        if not data:
            selector.unregister(s)
            s.close()
            held -= 1
    most = max(most, held)
    if time.time() - last > 1:
        print(f'holding {held}', flush=True)
        last = time.time()
print(f'done most={most} opened={opened}', flush=True)
'''


def descriptors(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return -1


def descriptor_limit(pid):
    with open(f'/proc/{pid}/limits') as f:
        for line in f:
            if line.startswith('Max open files'):
                return int(line.split()[3])
    return 0


def held_connections_part(program):
    # The stranger's host, and a paired remote's host of its own (a remote's address is never
    # capped, so it must not be the stranger's).
    space = sh.Namespace(prefix='hbstall', link='hbs', subnet=214)
    remote_space = sh.Namespace(index=1, prefix='hbstall', link='hbs', subnet=214)
    if not sh.make_spaces((space, remote_space), 'a stranger holding connections'):
        return
    try:
        local = f'http://127.0.0.1:{program.port}/'
        key = pe.PAGE_KEYS[program.port]
        pid = sh.harbell_pid(program)
        if not check(pid is not None, 'the harbell process is found'):
            return
        status, _ = space.get(f'http://{space.host_address}:{program.port}/getHeartbeat')
        check(status == 403, f'the stranger reaches the service at {space.host_address} and is refused ({status})')
        limit = descriptor_limit(pid)
        token = sh.pair_remote(program, remote_space, 2468, 'Living%20Room')
        check(len(token) == 36, f'a remote on a host of its own is paired ({token!r})')
        remote = sh.Remote(remote_space, f'http://{remote_space.host_address}:{program.port}/', token,
                           'stall-remote', ceiling=CEILING)

        # Two holders: together they can open more connections than the program has descriptors.
        holders = [subprocess.Popen(['ip', 'netns', 'exec', space.name, sys.executable, '-c', HOLDER,
                                     space.host_address, str(program.port), str(ATTACK_SECONDS)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(2)]
        lines = []
        for holder in holders:
            threading.Thread(target=lambda h=holder: lines.extend(h.stdout), daemon=True).start()

        most_fds = 0

        def count_descriptors():
            nonlocal most_fds
            most_fds = max(most_fds, descriptors(pid))

        started, cpu_before = time.time(), sh.cpu_seconds(pid)
        with sh.Watcher(local, key, program.capture, ceiling=CEILING, client='stall-page',
                        each_round=count_descriptors, remote=remote) as watcher:
            time.sleep(ATTACK_SECONDS)
        elapsed = time.time() - started
        cpu = (sh.cpu_seconds(pid) - cpu_before) / elapsed
        frames = watcher.frames[-1][1] - watcher.frames[0][1] if watcher.frames else 0
        watched = watcher.frames[-1][0] - watcher.frames[0][0] if watcher.frames else 0.0
        for holder in holders:
            holder.wait(timeout=60)
        print('     stranger:', ' '.join(line.strip() for line in lines if line.startswith('done')), flush=True)
        watcher.check_answered()
        watcher.check_capture_grew()
        check(frames >= 0.8 * 44100 * watched or frames >= 0.8 * 48000 * watched,
              f'playback went on at the device\'s rate: the capture grew by {frames} frames in {watched:.1f} s')
        # Connections that send are ended by the sweeps once the HTTP library accepted them (it
        # offers no earlier hook): a burst of those is held until the next sweeps, never up to the
        # limit.
        check(0 < most_fds < limit * 9 // 10, f'harbell never ran out of descriptors (at most {most_fds} of {limit})')
        # Connections that never send stay in the kernel until they do (or until the time for a
        # request's start passed), so the flood costs the program little.
        sh.check_below_one_core(cpu, 'while the stranger connected')
        status, _, seconds = sh.get(local + 'getHeartbeat')
        check(status == 200, f'the service answers after the stranger left ({status}, {seconds:.2f} s)')
    finally:
        space.remove()
        remote_space.remove()


def main():
    return sh.run('stall', lambda program, work, home, albums: held_connections_part(program), with_library=False)


if __name__ == '__main__':
    sys.exit(main())
