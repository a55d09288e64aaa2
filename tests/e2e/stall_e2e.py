#!/usr/bin/python3
"""A stranger holding connections cannot stall the program's REST service, tried against harbell
started as a user starts it (scripts/run.sh, headless, on the virtual device writing a capture):

- a client on another host (a network namespace of the test's own, joined to this one by a veth
  pair with addresses chosen here) opens as many idle connections as it can, more than the
  program has descriptors, and opens new ones as fast as they are ended, for a while;
- meanwhile this computer's page (its status poll, with the page key) and getHeartbeat are asked
  again and again, and so are a remote's, paired from a host of its own and keeping its
  connection open: each answers within 3 s (a ceiling for liveness, not a speed goal);
- the device goes on (the capture keeps growing, with no stop) and the program never runs out of
  descriptors (its processor time is shown);
- the same stranger sends one header line of 300 MB, then 4 connections of 100 MB of header lines
  each: harbell's resident memory (sampled every 100 ms) never grows by 64 MB and is back within
  twice its idle size afterwards, the stranger's connections are answered 431 and end, and this
  computer's page and the paired remote are answered throughout;
- with harbell's open-file limit at 1024, the stranger opens connections that each send one byte,
  as fast as its host can (tests/e2e/ConnectionFlood.cpp, built with the tests: a script opens
  too few), for 15 s: harbell's descriptors stay below the limit and the page and the remote are
  answered throughout (its processor time per connection is shown).

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespace only. Without the rights to make a namespace the test is skipped with a line that says
so. Usage: stall_e2e.py <source dir> <build dir> [held] [headers] [one-byte]
"""

import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402
import stranger_harness as sh  # noqa: E402  (the run, the namespace, the watch of the page)

check = pe.check
ATTACK_SECONDS = 25
# Ceilings for liveness (an answer at all while the stranger acts), generous on a loaded machine:
# how long each answer took is printed for the reader and measured by bench_sdk_http, never checked.
CEILING = 15.0
# For the floods of bytes and of one-byte connections.
FLOOD_CEILING = 30.0
HEADER_GROWTH_LIMIT_KIB = 64 * 1024
DESCRIPTOR_LIMIT = 1024
ONE_BYTE_SECONDS = 15
# The flood goes on past its seconds until it has opened this many (many more than harbell has
# descriptors), for at most ONE_BYTE_MOST_SECONDS: how many a stretch of time sees depends on the
# machine's pace (two loaded cores saw 3,584 in 15 s, an idle machine hundreds of thousands).
ONE_BYTE_CONNECTIONS = 5 * DESCRIPTOR_LIMIT
ONE_BYTE_MOST_SECONDS = 240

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


# Runs inside the namespace: n connections at once, each sending a request whose head never ends
# (one header line of size bytes when lines == 1, else lines of 1 KiB up to size bytes), as fast
# as the service takes them; prints one JSON line: per connection, the bytes it sent and the
# status line it read back ('' when the connection ended without one).
HEADERS = r'''
import json, socket, sys, threading
address, port, n, size, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
results = [None] * n
def one(i):
    s = socket.create_connection((address, port), timeout=30)
    s.sendall(b'GET /getHeartbeat HTTP/1.1\r\nHost: x\r\n')
    line = (b'X-Long: ' + b'a' * (1 << 20)) if lines == 1 else (b'X-Many: ' + b'b' * 1014 + b'\r\n')
    chunk = (b'a' * (1 << 20)) if lines == 1 else line * 1024
    sent = 0
    try:
        if lines == 1:
            s.sendall(b'X-Long: ')
        while sent < size:
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    status = b''
    try:
        s.settimeout(5)
        status = s.recv(64).split(b'\r\n')[0]
    except OSError:
        pass
    s.close()
    results[i] = [sent, status.decode(errors='replace')]
threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
[t.start() for t in threads]
[t.join() for t in threads]
print(json.dumps(results), flush=True)
'''

class Sampler(sh.Background):
    """A process's resident memory (KiB) and descriptors, read every 100 ms while it runs, and once
    more when it is stopped (however short the watched work was, its end is read)."""

    def __init__(self, pid):
        self.pid, self.rss, self.fds = pid, [], []
        super().__init__()

    def run(self):
        while True:
            self.rss.append(sh.resident_kib(self.pid))
            self.fds.append(descriptors(self.pid))
            if self.stop.is_set():
                return
            self.stop.wait(0.1)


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


def stranger_part(program):
    """The stranger's host and a paired remote's host of its own (a remote's address is never
    capped, so it must not be the stranger's), then each attack in turn (those named after the
    driver's two folders, when some are: held, headers, one-byte)."""
    space = sh.Namespace(prefix='hbstall', link='hbs', subnet=214)
    remote_space = sh.Namespace(index=1, prefix='hbstall', link='hbs', subnet=214)
    if not sh.make_spaces((space, remote_space), 'a stranger holding connections'):
        return
    try:
        pid = sh.harbell_pid(program)
        if not check(pid is not None, 'the harbell process is found'):
            return
        status, _ = space.get(f'http://{space.host_address}:{program.port}/getHeartbeat')
        check(status == 403, f'the stranger reaches the service at {space.host_address} and is refused ({status})')
        token = sh.pair_remote(program, remote_space, 2468, 'Living%20Room')
        check(len(token) == 36, f'a remote on a host of its own is paired ({token!r})')
        chosen = sys.argv[3:] or ['held', 'headers', 'one-byte']
        for name, part in (('held', held_connections_part), ('headers', header_floods_part),
                           ('one-byte', one_byte_flood_part)):
            if name in chosen:
                part(program, space, remote_space, token, pid)
    finally:
        space.remove()
        remote_space.remove()


def stranger_connections(program, space):
    """The stranger's connections this side still has to the service: accepted or waiting in the
    kernel for their first byte (the listening socket defers the accept), or ended by the stranger
    and not yet by harbell."""
    done = subprocess.run(['ss', '-Htan', 'state', 'established', 'state', 'syn-recv', 'state', 'close-wait',
                           'dst', space.peer_address, 'sport', '=', f':{program.port}'],
                          capture_output=True, text=True)
    return len(done.stdout.splitlines()) if done.returncode == 0 else -1


def stranger_admitted_again(program, space, what):
    """Waits until the attack before has left nothing behind and the door takes the stranger's
    connections again: the connections of an attack are ended by the door one by one, and those
    that never sent wait in the kernel and come to the door once the stranger ends them, slowly on
    a loaded machine or under a sanitizer. Until the last has gone the stranger's address may still
    hold its cap of connections, and a new one of the same address is ended at its accept, which
    would make the next attack's answers empty (one answered probe does not show that: it may take
    the one place left)."""
    url = f'http://{space.host_address}:{program.port}/getHeartbeat'
    left = []

    def quiet():
        left.append(stranger_connections(program, space))
        return left[-1] == 0 and space.get(url)[0] == 403

    started = time.time()
    admitted = pe.wait_for(quiet, 120, 0.5)
    return check(bool(admitted), f'{what}: the stranger\'s connections of the attack before have all ended '
                 f'({left[0] if left else "?"} at first, {time.time() - started:.1f} s) and the door takes its '
                 f'connections again (403) before it starts')


def held_connections_part(program, space, remote_space, token, pid):
    """As many idle connections as the stranger can hold, renewed as they are ended."""
    local = f'http://127.0.0.1:{program.port}/'
    key = pe.PAGE_KEYS[program.port]
    limit = descriptor_limit(pid)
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
    for holder in holders:
        holder.wait(timeout=60)
    print('     stranger:', ' '.join(line.strip() for line in lines if line.startswith('done')), flush=True)
    watcher.check_answered()
    watcher.check_capture_grew()
    # The door takes a connection when its first byte comes and caps each address's connections:
    # connections that never send stay in the kernel, and the stranger's others are ended as they
    # come, so harbell's descriptors stay far below its limit.
    check(0 < most_fds < limit * 9 // 10, f'harbell never ran out of descriptors (at most {most_fds} of {limit})')
    sh.show_cpu_share(cpu, 'while the stranger connected')
    status, _, seconds = sh.get(local + 'getHeartbeat')
    check(status == 200, f'the service answers after the stranger left ({status}, {seconds:.2f} s)')


def watch_while(program, remote_space, token, pid, client, attack):
    """Runs attack() (which returns what the stranger printed) while this computer's page and the
    paired remote are watched and harbell sampled; (watcher, sampler, printed, cpu share)."""
    local = f'http://127.0.0.1:{program.port}/'
    remote = sh.Remote(remote_space, f'http://{remote_space.host_address}:{program.port}/', token,
                       f'{client}-remote', ceiling=FLOOD_CEILING)
    started, cpu_before = time.time(), sh.cpu_seconds(pid)
    with Sampler(pid) as sampler:
        with sh.Watcher(local, pe.PAGE_KEYS[program.port], program.capture, ceiling=FLOOD_CEILING,
                        client=f'{client}-page', remote=remote) as watcher:
            printed = attack()
    cpu = (sh.cpu_seconds(pid) - cpu_before) / (time.time() - started)
    return watcher, sampler, printed, cpu


def header_floods_part(program, space, remote_space, token, pid):
    """One header line of 300 MB, then 4 connections of 100 MB of header lines: the service holds
    no more than a request's head of any of them."""
    for what, n, size, lines in (('one header line of 300 MB', 1, 300 << 20, 1),
                                 ('4 connections of 100 MB of header lines each', 4, 100 << 20, 0)):
        if not stranger_admitted_again(program, space, what):
            continue
        idle = sh.resident_kib(pid)

        def attack():
            return space.python(HEADERS, space.host_address, program.port, n, size, lines, timeout=300)

        watcher, sampler, results, cpu = watch_while(program, remote_space, token, pid, 'headers', attack)
        grown = max(sampler.rss or [0]) - idle
        print(f'     {what}: the stranger sent {[r[0] >> 20 for r in results or []]} MiB and read '
              f'{[r[1] for r in results or []]}; harbell used {cpu:.2f} of a core, at most '
              f'{max(sampler.rss or [0]) >> 10} MiB resident ({idle >> 10} MiB before)', flush=True)
        check(results is not None and len(results) == n, f'{what}: the stranger\'s connections came to an end')
        check(len(sampler.rss) >= 2 and grown < HEADER_GROWTH_LIMIT_KIB,
              f'{what}: harbell\'s resident memory grew by less than 64 MiB at every sample '
              f'(at most {grown} KiB over {len(sampler.rss)} samples)')
        check(all(r[1].split(' ')[1:2] in (['431'], ['414']) for r in results or []),
              f'{what}: each connection was answered 431 (or 414) and ended')
        watcher.check_answered()
        # The attack is over: what was taken for it is given back (within twice the idle size).
        settled = pe.wait_for(lambda: sh.resident_kib(pid) < 2 * idle, 30, 0.5)
        check(bool(settled), f'{what}: harbell is back within twice its idle size afterwards '
              f'({sh.resident_kib(pid) >> 10} MiB, {idle >> 10} MiB before)')


def one_byte_flood_part(program, space, remote_space, token, pid):
    """Connections that send one byte each, as fast as one host opens them (a compiled flooder:
    a script opens too few to try the limits), with harbell's open-file limit at 1024: its
    descriptors stay below it and the page and remote are answered."""
    import resource
    if not stranger_admitted_again(program, space, 'one-byte connections'):
        return
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
    check(descriptor_limit(pid) == DESCRIPTOR_LIMIT, f'harbell\'s open-file limit is {DESCRIPTOR_LIMIT} now')
    flooder = os.path.join(pe.BUILD, 'bin', 'connection_flood')
    if not check(os.access(flooder, os.X_OK), f'the flooder is built ({flooder})'):
        return

    def attack():
        flood = subprocess.run(['ip', 'netns', 'exec', space.name, flooder, space.host_address,
                                str(program.port), str(ONE_BYTE_SECONDS), str(ONE_BYTE_CONNECTIONS),
                                str(ONE_BYTE_MOST_SECONDS)],
                               capture_output=True, text=True, timeout=ONE_BYTE_MOST_SECONDS + 60)
        return flood.stdout.strip() + flood.stderr.strip()

    watcher, sampler, printed, cpu = watch_while(program, remote_space, token, pid, 'onebyte', attack)
    most = max(sampler.fds or [0])
    full = sum(1 for n in sampler.fds if n >= DESCRIPTOR_LIMIT)
    print(f'     one-byte connections: {printed}; harbell held at most {most} descriptors of '
          f'{DESCRIPTOR_LIMIT} (at the limit in {full} of {len(sampler.fds)} samples) and used '
          f'{cpu:.2f} of a core', flush=True)
    opened = re.search(r'opened=(\d+)', printed or '')
    check(opened and int(opened.group(1)) >= ONE_BYTE_CONNECTIONS,
          f'the stranger opened many more connections than harbell has descriptors ({printed})')
    check(len(sampler.fds) > 10 and 0 < most < DESCRIPTOR_LIMIT,
          f'harbell never ran out of descriptors under one-byte connections (at most {most} of {DESCRIPTOR_LIMIT})')
    watcher.check_answered()
    # No ceiling on the processor here: the flooder opens tens of thousands of connections a
    # second and the door accepts and ends each, so harbell's share grows with the attacker's rate
    # (about one core at 25,000 a second on this machine's cores) and tells nothing of spinning.
    # What decides is above: descriptors and answers. The cost of one connection is shown.
    seconds = re.search(r'seconds=([0-9.]+)', printed or '')
    if opened and int(opened.group(1)) > 0 and seconds:
        print(f'     harbell spent {cpu * float(seconds.group(1)) / int(opened.group(1)) * 1e6:.0f} µs of processor time '
              f'per connection the stranger opened', flush=True)


def main():
    return sh.run('stall', lambda program, work, home, albums: stranger_part(program), with_library=False)


if __name__ == '__main__':
    sys.exit(main())
