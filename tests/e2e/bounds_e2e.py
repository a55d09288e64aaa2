#!/usr/bin/python3
"""What every kind of caller may make harbell hold, and that what a load took is given back,
against harbell started as a user starts it (scripts/run.sh, headless). Each host is a network
namespace of the test's own, joined to this one by a veth pair. harbell's descriptors and resident
memory are sampled at each round of this computer's page's watch (its status poll and heartbeat
with its key, each answered within a ceiling throughout):

- a paired remote gone bad (paired through the page's pairing routes) opens 4,000 kept-alive
  connections, each asking `getPlayState` with its token, and opens a new one for each that ends:
  harbell's descriptors stay below 1,024 and its memory within 64 MB of before at every sample;
  then the page disconnects it: within 15 s harbell holds at most 16 of its connections (a
  stranger's share), while it goes on opening them;
- the remote, paired again, announces 120 bodies of 8 MiB (`equalizer/setpreset`), sends each but
  its last bytes and holds them: harbell's memory within 128 MB of before at every sample;
- strangers: 17 addresses open 16 connections each that send one byte of a head, and open a new one
  for each that ends; while they do, a remote from an 18th address announces itself (once a second,
  as remote apps do) and the page's `pairing` lists it;
- after each load harbell's memory comes back within 64 MB of what it was before (waited for,
  with a ceiling of 20 s).

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, the parts that need one are skipped with a
line that says so. Usage: bounds_e2e.py <source dir> <build dir> [remote] [bodies] [strangers]
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program and the checks, as the page driver has them)
import stranger_harness as sh  # noqa: E402  (the hosts' namespaces, the page's watch, the process)

check = pe.check

PREFIX, LINK, SUBNET = 'atkb', 'atb', 241
MIB = 1024
# Liveness ceiling for the page's requests while a load goes on (not a speed goal).
CEILING = 15.0
# Rounds of the page's watch while a load is held.
LOAD_ROUNDS = 20
# After a load, harbell's memory is back within this of before, waited for at most RECOVERY s.
RECOVERY = 20.0


def host(index):
    return sh.Namespace(index, prefix=PREFIX, link=LINK, subnet=SUBNET)


def descriptors(pid):
    """How many descriptors the process holds (0 once it is gone)."""
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return 0


def connections_by_peer(pid):
    """The process's TCP connections, counted by their peer's address."""
    inodes = set()
    try:
        for fd in os.listdir(f'/proc/{pid}/fd'):
            try:
                target = os.readlink(f'/proc/{pid}/fd/{fd}')
            except OSError:
                continue
            if target.startswith('socket:['):
                inodes.add(target[8:-1])
        with open(f'/proc/{pid}/net/tcp') as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return {}
    # (The table is read in pieces while it changes, so a line may come twice: each socket counts once.)
    peer_of = {}
    for line in lines:
        fields = line.split()
        if fields[9] in inodes:
            word = fields[2].split(':')[0]
            peer_of[fields[9]] = '.'.join(str(int(word[i:i + 2], 16)) for i in (6, 4, 2, 0))
    peers = {}
    for peer in peer_of.values():
        peers[peer] = peers.get(peer, 0) + 1
    return peers


def connections_from(pid, *addresses):
    """How many of the process's descriptors are TCP connections whose peer is one of the addresses."""
    peers = connections_by_peer(pid)
    return sum(peers.get(address, 0) for address in addresses)


class Samples:
    """harbell's descriptors and resident memory, one sample a round of the page's watch."""

    def __init__(self, pid):
        self.pid, self.memory, self.files = pid, [], []

    def take(self):
        self.memory.append(sh.resident_kib(self.pid))
        self.files.append(descriptors(self.pid))

    def baseline(self, watcher_rounds):
        """The largest memory of a few rounds before a load."""
        start = len(self.memory)
        pe.wait_for(lambda: len(self.memory) >= start + watcher_rounds, 60)
        return max(self.memory[start:] or [sh.resident_kib(self.pid)])


def comes_back(pid, before, what):
    """After a load: harbell's memory within 64 MB of before, waited for with a ceiling."""
    started = time.time()
    back = pe.wait_for(lambda: sh.resident_kib(pid) - before < 64 * MIB, RECOVERY, 0.5)
    now = sh.resident_kib(pid)
    check(bool(back), f'{what}: harbell\'s memory came back within 64 MB of before ({before >> 10} MiB before, '
          f'{now >> 10} MiB {time.time() - started:.1f} s after the load)')


def watched(program, pid, client, load, rounds=LOAD_ROUNDS):
    """The page's watch with a sample each round, around load(samples, watcher), which returns a
    function that ends the load (run once the rounds are done). The samples and the watcher."""
    samples = Samples(pid)
    watcher = sh.Watcher(f'http://127.0.0.1:{program.port}/', pe.PAGE_KEYS[program.port], program.capture,
                         ceiling=CEILING, client=client, each_round=samples.take)
    with watcher:
        samples.before = samples.baseline(3)
        samples.loaded = len(samples.memory)
        end = load(samples, watcher)
        pe.wait_for(lambda: len(samples.memory) >= samples.loaded + rounds, rounds * (CEILING * 2 + 1))
        end()
    return samples, watcher


# ---------------------------------------------------------------------------------------------
# A paired remote gone bad: thousands of kept-alive connections

# Runs inside the remote's namespace: keeps n connections open, each asking route once (kept
# alive) and then holding; opens a new one for each the service ends, until its input ends. Prints
# a JSON line now and then: connections open, opened in all, answers by status.
KEEPER = r'''
import json, selectors, socket, sys, resource, threading, time
host, port, n, route = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = f'GET {route} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n'.encode()
selector, stop, opened, statuses = selectors.DefaultSelector(), threading.Event(), [0], {}
def wait_for_end():
    sys.stdin.read()
    stop.set()
threading.Thread(target=wait_for_end, daemon=True).start()
def open_one():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    selector.register(s, selectors.EVENT_WRITE, [b'', False])
    opened[0] += 1
    return True
last = 0
while not stop.is_set():
    while len(selector.get_map()) < n and not stop.is_set():
        if not open_one():
            time.sleep(0.01)
            break
    for key, events in selector.select(timeout=0.2):
        s, state = key.fileobj, key.data
        try:
            if events & selectors.EVENT_WRITE:
                s.send(request)
                selector.modify(s, selectors.EVENT_READ, state)
                continue
            data = s.recv(65536)
        except OSError:
            data = b''
        if not data:
            selector.unregister(s)
            s.close()
            continue
        state[0] += data
        if not state[1] and b'\r\n' in state[0]:
            state[1] = True
            status = state[0].split(b' ', 2)[1].decode(errors='replace')
            statuses[status] = statuses.get(status, 0) + 1
            state[0] = b''
    if time.time() - last > 1:
        last = time.time()
        print(json.dumps({'open': len(selector.get_map()), 'opened': opened[0], 'answers': statuses}), flush=True)
print(json.dumps({'open': len(selector.get_map()), 'opened': opened[0], 'answers': statuses}), flush=True)
'''


class Keeper:
    """KEEPER run inside a namespace; its latest report."""

    def __init__(self, space, port, n, route):
        self.process = subprocess.Popen(['ip', 'netns', 'exec', space.name, sys.executable, '-c', KEEPER,
                                         space.host_address, str(port), str(n), route],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.report = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            try:
                self.report = json.loads(line)
            except ValueError:
                pass

    def end(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.reader.join(timeout=10)


def remote_part(program, remote_host):
    pid = sh.harbell_pid(program)
    token = sh.pair_remote(program, remote_host, 4801, 'BadRemote')
    if not check(len(token) == 36, f'a remote on a host of its own is paired through the page ({token!r})'):
        return
    keeper = None
    held = []

    def load(samples, watcher):
        nonlocal keeper
        keeper = Keeper(remote_host, program.port, 4000, f'/getPlayState?token={token}')
        # (The rounds count from when it has opened its 4,000.)
        pe.wait_for(lambda: keeper.report.get('opened', 0) >= 4000, 120)
        samples.loaded = len(samples.memory)
        return lambda: held.append(connections_from(pid, remote_host.peer_address))

    samples, watcher = watched(program, pid, 'bounds-page-1', load)
    try:
        print(f'     the remote: {keeper.report}; harbell held {held} of its connections at the end of the watch',
              flush=True)
        check(keeper.report.get('opened', 0) >= 4000, f'the remote opened 4,000 connections ({keeper.report})')
        files = samples.files[samples.loaded:]
        check(files and max(files) < 1024, f'harbell held fewer than 1,024 descriptors at every sample '
              f'(at most {max(files or [0])}, {len(files)} samples)')
        grown = max(samples.memory[samples.loaded:] or [0]) - samples.before
        check(grown < 64 * MIB, f'harbell\'s memory grew by less than 64 MB at every sample (at most '
              f'{grown / MIB:.1f} MiB)')
        watcher.check_answered()

        # The page ends the pairing while the remote goes on opening connections.
        local = f'http://127.0.0.1:{program.port}/'
        status, _, _ = sh.get(local + f'pairing/disconnect?code=4801&pagekey={pe.PAGE_KEYS[program.port]}')
        check(status == 200, f'the page disconnects the remote ({status})')
        started = time.time()
        few = pe.wait_for(lambda: connections_from(pid, remote_host.peer_address) <= 16, 15.0, 0.1)
        check(few is not None, f'within 15 s harbell holds at most 16 of the disconnected remote\'s connections '
              f'({connections_from(pid, remote_host.peer_address)} after {time.time() - started:.1f} s; '
              f'the remote: {keeper.report})')
    finally:
        keeper.end()
    comes_back(pid, samples.before, 'the remote\'s connections')


# ---------------------------------------------------------------------------------------------
# A paired remote's held bodies

# Runs inside the remote's namespace: n connections at once, each a POST with the token whose head
# announces size bytes; each sends the body but its last 16 bytes (as fast as the service takes
# it; a send blocked 20 s counts as stalled). Prints one JSON line (how each ended up), then holds
# every connection open until its input ends.
HOLDER = r'''
import json, socket, sys, threading
host, port, token, n, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
lock, outcomes, held = threading.Lock(), {}, []
def one():
    outcome = 'sent'
    try:
        s = socket.create_connection((host, port), timeout=20)
        with lock:
            held.append(s)
        s.sendall((f'POST /equalizer/setpreset?token={token} HTTP/1.1\r\nHost: {host}:{port}\r\n'
                   f'Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n').encode())
        block, sent = b' ' * 65536, 0
        while sent < size - 16:
            k = min(len(block), size - 16 - sent)
            s.sendall(block[:k])
            sent += k
    except socket.timeout:
        outcome = 'stalled'
    except OSError:
        outcome = 'ended while sending'
    try:
        s.settimeout(3)
        data = s.recv(4096)
        outcome += ', answered ' + data.split(b'\r\n')[0].decode(errors='replace') if data else ', then ended'
    except (socket.timeout, OSError, NameError):
        outcome += ', held' if outcome == 'sent' else ''
    with lock:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
threads = [threading.Thread(target=one) for _ in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(outcomes), flush=True)
sys.stdin.read()
for s in held:
    s.close()
'''


def bodies_part(program, remote_host):
    pid = sh.harbell_pid(program)
    token = sh.pair_remote(program, remote_host, 4802, 'Poster')
    if not check(len(token) == 36, f'the remote is paired again ({token!r})'):
        return
    holder, outcomes = None, {}

    def load(samples, watcher):
        nonlocal holder, outcomes
        holder = subprocess.Popen(['ip', 'netns', 'exec', remote_host.name, sys.executable, '-c', HOLDER,
                                   remote_host.host_address, str(program.port), token, '120', str(8 << 20)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            outcomes = json.loads(holder.stdout.readline())
        except ValueError:
            outcomes = {}
        samples.loaded = len(samples.memory)

        def end():
            holder.stdin.close()
            holder.wait(timeout=60)
        return end

    samples, watcher = watched(program, pid, 'bounds-page-2', load)
    print(f'     the remote\'s 120 bodies of 8 MiB: {outcomes}', flush=True)
    check(sum(outcomes.values()) == 120, f'the remote\'s 120 connections all came to an end of sending ({outcomes})')
    grown = max(samples.memory[samples.loaded:] or [0]) - samples.before
    check(grown < 128 * MIB, f'harbell\'s memory grew by less than 128 MB at every sample while they were held '
          f'(at most {grown / MIB:.1f} MiB, {len(samples.memory) - samples.loaded} samples)')
    watcher.check_answered()
    comes_back(pid, samples.before, 'the held bodies')


# ---------------------------------------------------------------------------------------------
# Strangers' slow heads from 17 addresses

# Runs inside the strangers' namespace: per connections from each source address, each sending one
# byte of a head and then nothing; a new one opened for each the service ends, until its input
# ends. Prints a JSON line now and then: connections open, opened in all.
SLOW_HEADS = r'''
import json, selectors, socket, sys, threading, time
host, port, sources, per = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(','), int(sys.argv[4])
selector, stop, opened = selectors.DefaultSelector(), threading.Event(), [0]
def wait_for_end():
    sys.stdin.read()
    stop.set()
threading.Thread(target=wait_for_end, daemon=True).start()
held = {source: 0 for source in sources}
def open_one(source):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.setblocking(False)
    try:
        s.bind((source, 0))
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    selector.register(s, selectors.EVENT_WRITE, source)
    held[source] += 1
    opened[0] += 1
    return True
last, report = 0, ''
while not stop.is_set():
    for source in sources:
        while held[source] < per and open_one(source):
            pass
    for key, events in selector.select(timeout=0.2):
        s = key.fileobj
        try:
            if events & selectors.EVENT_WRITE:
                s.send(b'G')
                selector.modify(s, selectors.EVENT_READ, key.data)
                continue
            data = s.recv(4096)
        except OSError:
            data = b''
        if not data:
            selector.unregister(s)
            s.close()
            held[key.data] -= 1
    if time.time() - last > 1:
        last = time.time()
        print(json.dumps({'open': len(selector.get_map()), 'opened': opened[0]}), flush=True)
print(json.dumps({'open': len(selector.get_map()), 'opened': opened[0]}), flush=True)
'''

# Runs inside the strangers' namespace: a remote app on a new address announcing itself once a
# second (a new connection each time) until its input ends; prints each answer's status.
ANNOUNCER = r'''
import http.client, json, sys, threading, time
host, port, source, code = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
stop = threading.Event()
def wait_for_end():
    sys.stdin.read()
    stop.set()
threading.Thread(target=wait_for_end, daemon=True).start()
while not stop.is_set():
    started = time.time()
    try:
        c = http.client.HTTPConnection(host, port, timeout=5, source_address=(source, 0))
        c.request('GET', f'/authenticate?code={code}&name=NewRemote&version=1')
        status = c.getresponse().status
        c.close()
    except Exception as e:
        status = 0
    print(json.dumps([status, time.time() - started]), flush=True)
    stop.wait(1.0)
'''


def strangers_part(program, strangers_host):
    pid = sh.harbell_pid(program)
    network = f'10.{SUBNET + 9}.{os.getpid() % 200}'
    sources = [f'{network}.{10 + i}' for i in range(18)]
    for source in sources:
        subprocess.run(['ip', 'netns', 'exec', strangers_host.name, 'ip', 'addr', 'add', f'{source}/32', 'dev',
                        strangers_host.there], capture_output=True)
    subprocess.run(['ip', 'route', 'add', f'{network}.0/24', 'dev', strangers_host.here], capture_output=True)
    flooders, newcomer = sources[:17], sources[17]
    local = f'http://127.0.0.1:{program.port}/'
    flood = announcer = None
    answers, listed = [], []

    def listed_now():
        _, body, _ = sh.get(local + f'pairing?pagekey={pe.PAGE_KEYS[program.port]}')
        try:
            waiting = json.loads(body).get('waiting', [])
        except (ValueError, AttributeError):
            waiting = []
        return [w for w in waiting if w.get('address') == newcomer]

    def load(samples, watcher):
        nonlocal flood, announcer
        flood = subprocess.Popen(['ip', 'netns', 'exec', strangers_host.name, sys.executable, '-c', SLOW_HEADS,
                                  strangers_host.host_address, str(program.port), ','.join(flooders), '16'],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The flood holds (nearly) every stranger's place before the newcomer comes.
        filled = pe.wait_for(lambda: (lambda held: held if held >= 250 else 0)(connections_from(pid, *flooders)),
                             60, 0.1)
        check(bool(filled), f'17 addresses\' slow heads hold the strangers\' places ({filled} of 256)')
        samples.loaded = len(samples.memory)
        started = time.time()
        announcer = subprocess.Popen(['ip', 'netns', 'exec', strangers_host.name, sys.executable, '-c', ANNOUNCER,
                                      strangers_host.host_address, str(program.port), newcomer, '4803'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        found = pe.wait_for(listed_now, 30.0, 0.2)
        listed.append((found, time.time() - started))
        held = connections_from(pid, *flooders)

        def end():
            for process in (announcer, flood):
                process.stdin.close()
            answers.extend(json.loads(line) for line in announcer.stdout)
            reports = flood.stdout.read().splitlines() or ['nothing']
            print(f'     the flood at its end: {reports[-1]} (harbell held {held} of its connections once the '
                  f'newcomer was listed)', flush=True)
            for process in (announcer, flood):
                process.wait(timeout=60)
        return end

    try:
        samples, watcher = watched(program, pid, 'bounds-page-3', load)
        found, seconds = listed[0] if listed else (None, 0)
        statuses = [a[0] for a in answers]
        print(f'     the newcomer\'s announcements: {len(statuses)}, answered 200: {statuses.count(200)}, '
              f'not answered: {statuses.count(0)}, the first answered after '
              f'{next((i for i, s in enumerate(statuses) if s == 200), "none")} tries', flush=True)
        check(bool(found), f'a remote from an 18th address announced itself while 17 addresses flooded, and '
              f'the page\'s pairing lists it ({seconds:.1f} s after it began)')
        files = samples.files[samples.loaded:]
        check(files and max(files) < 1024, f'harbell held fewer than 1,024 descriptors at every sample '
              f'(at most {max(files or [0])})')
        grown = max(samples.memory[samples.loaded:] or [0]) - samples.before
        check(grown < 64 * MIB, f'harbell\'s memory grew by less than 64 MB at every sample (at most '
              f'{grown / MIB:.1f} MiB)')
        watcher.check_answered()
        comes_back(pid, samples.before, 'the strangers\' flood')
    finally:
        subprocess.run(['ip', 'route', 'del', f'{network}.0/24'], capture_output=True)


def main():
    parts = sys.argv[3:] or ['remote', 'bodies', 'strangers']
    work = tempfile.mkdtemp(prefix='harbell-bounds-')
    spaces = [host(0), host(1)]
    if not sh.make_spaces(spaces, 'the bounds of every caller'):
        return sh.finish(work)
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    try:
        program.start()
        if not check(sh.harbell_pid(program) is not None, 'the harbell process is found'):
            return sh.finish(work)
        if 'remote' in parts:
            remote_part(program, spaces[0])
        if 'bodies' in parts:
            bodies_part(program, spaces[0])
        if 'strangers' in parts:
            strangers_part(program, spaces[1])
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        program.stop()
        for space in spaces:
            space.remove()
    return sh.finish(work)


if __name__ == '__main__':
    sys.exit(main())
