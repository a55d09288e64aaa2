#!/usr/bin/python3
"""A stranger holding connections cannot stall the program's REST service, tried against harbell
started as a user starts it (scripts/run.sh, headless, on the virtual device writing a capture):

- a client on another host (a network namespace of the test's own, joined to this one by a veth
  pair with addresses chosen here) opens as many idle connections as it can, more than the
  program has descriptors, and opens new ones as fast as they are ended, for a while;
- meanwhile this computer's page (its status poll, with the page key) and getHeartbeat are asked
  again and again: each answers within 3 s (a ceiling for liveness, not a speed goal);
- playback goes on (the capture keeps growing at the device's rate), the program never runs out
  of descriptors and uses less than one core on average.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespace only. Without the rights to make a namespace the test is skipped with a line that says
so. Usage: stall_e2e.py <source dir> <build dir>
"""

import os
import subprocess
import sys
import tempfile
import threading
import time
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402
import trust_e2e as te  # noqa: E402  (the namespace, and a timed GET)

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


def harbell_pid(program):
    """The harbell process that the run command started (in its session)."""
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/comm') as f:
                comm = f.read().strip()
            with open(f'/proc/{entry}/stat') as f:
                session = int(f.read().rsplit(')', 1)[1].split()[3])
        except (OSError, ValueError, IndexError):
            continue
        if comm == 'harbell' and session == program.proc.pid:
            return int(entry)
    return None


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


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


class Namespace(te.Namespace):
    """The trust test's namespace under names and addresses of this test's own."""

    def __init__(self):
        super().__init__()
        tag = os.getpid() % 100000
        self.name, self.here, self.there = f'hbstall{tag}', f'hbs{tag}a', f'hbs{tag}b'
        octet = 16 + os.getpid() % 200
        self.host_address, self.peer_address = f'10.214.{octet}.1', f'10.214.{octet}.2'


def held_connections_part(program):
    space = Namespace()
    problem = space.make()
    if problem:
        print(f'SKIP a stranger holding connections: no network namespace could be made ({problem})', flush=True)
        return
    try:
        local = f'http://127.0.0.1:{program.port}/'
        key = pe.PAGE_KEYS[program.port]
        pid = harbell_pid(program)
        if not check(pid is not None, 'the harbell process is found'):
            return
        status, _ = space.get(f'http://{space.host_address}:{program.port}/getHeartbeat')
        check(status == 200, f'the stranger reaches the service at {space.host_address} ({status})')
        limit = descriptor_limit(pid)

        # Two holders: together they can open more connections than the program has descriptors.
        holders = [subprocess.Popen(['ip', 'netns', 'exec', space.name, sys.executable, '-c', HOLDER,
                                     space.host_address, str(program.port), str(ATTACK_SECONDS)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(2)]
        lines = []
        for holder in holders:
            threading.Thread(target=lambda h=holder: lines.extend(h.stdout), daemon=True).start()

        started, cpu_before = time.time(), cpu_seconds(pid)
        frames_before = pe.capture_frames(program.capture)
        slowest = {'status': 0.0, 'getHeartbeat': 0.0}
        failed = {'status': 0, 'getHeartbeat': 0}
        asked = 0
        most_fds = 0
        while time.time() < started + ATTACK_SECONDS:
            for name, route in (('status', f'status?client=stall-page&pagekey={key}'), ('getHeartbeat', 'getHeartbeat')):
                status, _, seconds = te.get(local + route, timeout=CEILING + 7)
                asked += 1
                if status not in (200, 304) or seconds > CEILING:
                    failed[name] += 1
                    print(f'     {name}: {status} after {seconds:.1f} s ({int(time.time() - started)} s in)', flush=True)
                slowest[name] = max(slowest[name], seconds)
            most_fds = max(most_fds, descriptors(pid))
            time.sleep(0.2)
        elapsed = time.time() - started
        cpu = (cpu_seconds(pid) - cpu_before) / elapsed
        frames = pe.capture_frames(program.capture) - frames_before
        for holder in holders:
            holder.wait(timeout=60)
        print('     stranger:', ' '.join(line.strip() for line in lines if line.startswith('done')), flush=True)
        for name in slowest:
            check(failed[name] == 0, f'this computer\'s {name} answered within {CEILING:.0f} s throughout '
                                     f'({failed[name]} late or failed, slowest {slowest[name]:.2f} s)')
        check(frames >= 0.8 * 44100 * elapsed or frames >= 0.8 * 48000 * elapsed,
              f'playback went on: the capture grew by {frames} frames in {elapsed:.1f} s')
        # The connections are ended after the HTTP library accepted them (it offers no earlier
        # hook): a burst of connections is held until the next sweeps, never up to the limit.
        check(0 < most_fds < limit * 9 // 10, f'harbell never ran out of descriptors (at most {most_fds} of {limit})')
        # Connections that never send stay in the kernel until they do (or until the time for a
        # request's start passed), so the flood costs the program little. Below one core on
        # average: the program must keep a core for playback and its window on the smallest
        # machine it runs on (two cores), whatever a stranger does.
        check(cpu < 1.0, f'harbell used less than one core on average while the stranger connected ({cpu:.2f})')
        status, _, seconds = te.get(local + 'getHeartbeat')
        check(status == 200, f'the service answers after the stranger left ({status}, {seconds:.2f} s)')
    finally:
        space.remove()


def main():
    work = tempfile.mkdtemp(prefix='harbell-stall-')
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    try:
        program.start()
        held_connections_part(program)
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        program.stop()
        if not pe.FAILURES:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('kept for inspection:', work)
    print(f'{len(pe.FAILURES)} failure(s)')
    return 1 if pe.FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
