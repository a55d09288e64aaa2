"""What the whole-program drivers that play a client on another host share (trust_e2e.py,
longtext_e2e.py, stall_e2e.py): the run of harbell started as a user starts it, a network
namespace joined to this one by a veth pair, GETs timed from here and from there, the program's
process and processor time, and this machine's page watched while a stranger acts.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program, the library and the checks, as the page driver has them)

check = pe.check


def get(url, timeout=5.0, headers=None):
    """(status, body text, seconds taken) of a GET; status 0 when nothing answered."""
    started = time.time()
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=timeout) as reply:
            return reply.status, reply.read().decode(errors='replace'), time.time() - started
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors='replace'), time.time() - started
    except Exception:
        return 0, '', time.time() - started


def raw_get(url, timeout=5.0):
    """(status, body bytes) of a GET; status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except Exception:
        return 0, b''


def albums_text(base):
    # A list reads each album's cover (megabytes in the trust driver's library): 30 s is a
    # ceiling for a sanitizer's build on a loaded machine.
    return get(base + 'library/albums?index=0&count=100&source=0', timeout=30.0)[1]


class Namespace:
    """A network namespace joined to this one by a veth pair: this side .1, the other .2. Each
    driver names its own (prefix) and takes its own second octet (subnet); several at once are
    told apart by their index (a paired remote's host and an attacker's)."""

    def __init__(self, index=0, prefix='hbtrust', link='hbt', subnet=213):
        tag = os.getpid() % 100000
        self.name, self.here, self.there = f'{prefix}{tag}{index}', f'{link}{tag}{index}a', f'{link}{tag}{index}b'
        octet = 16 + os.getpid() % 200
        self.host_address, self.peer_address = f'10.{subnet + index}.{octet}.1', f'10.{subnet + index}.{octet}.2'
        self.made = False

    def make(self):
        """None once made; else what went wrong (no rights to make a namespace, say)."""
        steps = [['ip', 'netns', 'add', self.name],
                 ['ip', 'link', 'add', self.here, 'type', 'veth', 'peer', 'name', self.there, 'netns', self.name],
                 ['ip', 'addr', 'add', f'{self.host_address}/30', 'dev', self.here],
                 ['ip', 'link', 'set', self.here, 'up'],
                 ['ip', 'netns', 'exec', self.name, 'ip', 'addr', 'add', f'{self.peer_address}/30', 'dev', self.there],
                 ['ip', 'netns', 'exec', self.name, 'ip', 'link', 'set', self.there, 'up'],
                 ['ip', 'netns', 'exec', self.name, 'ip', 'link', 'set', 'lo', 'up']]
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True)
            if done.returncode != 0:
                self.remove()
                return f'{" ".join(step)}: {done.stderr.strip()}'
            self.made = True
        return None

    def get_bytes(self, url, timeout=5):
        """(status, body bytes) of a GET made from inside the namespace."""
        done = subprocess.run(['ip', 'netns', 'exec', self.name, 'curl', '-s', '-m', str(timeout), '-o', '-', '-w',
                               '\n%{http_code}', url], capture_output=True)
        body, _, status = done.stdout.rpartition(b'\n')
        return int(status or 0), body

    def timed_get(self, url, ceiling):
        """(status, seconds the exchange took) of a GET made from inside the namespace, given up
        at the ceiling (curl's own time, so starting the client is not counted)."""
        done = subprocess.run(['ip', 'netns', 'exec', self.name, 'curl', '-s', '-m', f'{ceiling:.1f}', '-o',
                               '/dev/null', '-w', '%{http_code} %{time_total}', url], capture_output=True, text=True)
        try:
            status, seconds = done.stdout.split()
            return int(status), float(seconds)
        except ValueError:
            return 0, ceiling

    def get(self, url, timeout=5):
        """(status, body) of a GET made from inside the namespace."""
        status, body = self.get_bytes(url, timeout)
        return status, body.decode(errors='replace')

    def python(self, script, *args, timeout=120):
        """What a Python script run inside the namespace prints (its last line, as JSON)."""
        done = subprocess.run(['ip', 'netns', 'exec', self.name, sys.executable, '-c', script, *map(str, args)],
                              capture_output=True, text=True, timeout=timeout)
        lines = done.stdout.strip().splitlines()
        return json.loads(lines[-1]) if lines else None

    def remove(self):
        subprocess.run(['ip', 'link', 'del', self.here], capture_output=True)
        subprocess.run(['ip', 'netns', 'del', self.name], capture_output=True)


def make_spaces(spaces, what):
    """Makes each namespace; when one cannot be made (no rights to, say) removes them all, prints
    that what the driver was about to try is skipped and why, and answers False."""
    for space in spaces:
        problem = space.make()
        if problem:
            print(f'SKIP {what}: no network namespace could be made ({problem})', flush=True)
            for made in spaces:
                made.remove()
            return False
    return True


# Runs inside a remote's namespace: a remote app that keeps its connection open, as HTTP clients
# do. One round (its status poll with its token, then its heartbeat) for each line read; prints
# one JSON line per request: [name, status, seconds, whether a new connection was opened]. A
# request on a kept connection that the service closed meanwhile is sent once more on a new one
# (as HTTP clients do for a request that changes nothing); its time counts.
KEPT_REMOTE = r'''
import http.client, json, sys, time
host, port, token, client, ceiling = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
connection = None
def ask(route):
    global connection
    for attempt in range(2):
        fresh = connection is None
        try:
            if fresh:
                connection = http.client.HTTPConnection(host, port, timeout=ceiling)
            connection.request('GET', route)
            reply = connection.getresponse()
            reply.read()
            if reply.will_close:
                connection.close()
                connection = None
            return reply.status, fresh
        except Exception:
            if connection is not None:
                connection.close()
            connection = None
            if fresh:
                return 0, fresh
    return 0, True
ask(f'/getHeartbeat?token={token}')
print('ready', flush=True)
for line in sys.stdin:
    for name, route in (('status', f'/status?client={client}&token={token}'),
                        ('getHeartbeat', f'/getHeartbeat?token={token}')):
        started = time.time()
        status, fresh = ask(route)
        print(json.dumps([name, status, time.time() - started, fresh]), flush=True)
'''


class Remote:
    """A paired remote app on a host of its own (space), polling the service at base with its
    token. It keeps one connection open (connected when made, so before any attack that follows);
    each round also times the same two requests on a new connection each (curl), for the note."""

    def __init__(self, space, base, token, client, ceiling=3.0):
        self.space, self.base, self.token, self.client, self.ceiling = space, base, token, client, ceiling
        host, port = base.split('//', 1)[1].rstrip('/').rsplit(':', 1)
        self.process = subprocess.Popen(['ip', 'netns', 'exec', space.name, sys.executable, '-c', KEPT_REMOTE,
                                         host, port, token, client, str(ceiling)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.process.stdout.readline().strip() == 'ready'
        self.reconnects = 0  # new connections the kept one needed after it was made

    def round(self):
        """[(name, status, seconds)] of one round: the kept connection's, then the new ones'."""
        samples = []
        try:
            self.process.stdin.write('\n')
            self.process.stdin.flush()
            for _ in range(2):
                name, status, seconds, fresh = json.loads(self.process.stdout.readline())
                samples.append((f'remote {name}', status, seconds))
                self.reconnects += int(fresh)
        except (OSError, ValueError):
            samples.append(('remote status', 0, self.ceiling))
        for name, route in (('status', f'status?client={self.client}&token={self.token}'),
                            ('getHeartbeat', f'getHeartbeat?token={self.token}')):
            samples.append((f'remote new-connection {name}', *self.space.timed_get(self.base + route, self.ceiling)))
        return samples

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def pair_remote(program, space, code, name):
    """A remote on the namespace's host announces itself with code and the user pairs it from
    this machine's page (the page's own route, with its key); its next announcement is given its
    token, '' when it was not paired."""
    remote = f'http://{space.host_address}:{program.port}/'
    local = f'http://127.0.0.1:{program.port}/'
    space.get(remote + f'authenticate?code={code}&name={name}&version=1')
    get(local + f'pairing/accept?code={code}&pagekey={pe.PAGE_KEYS.get(program.port, "")}')
    status, body = space.get(remote + f'authenticate?code={code}&name={name}&version=1')
    try:
        answer = json.loads(body)
    except ValueError:
        answer = {}
    return answer.get('token', '') if status == 200 and answer.get('authstatus') else ''


def harbell_pid(program):
    """The harbell process that the run command started (a member of its session)."""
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


def sanitized_build():
    """Whether the harbell under test was built with a sanitizer (its build tree's cache says)."""
    try:
        with open(os.path.join(pe.BUILD, 'CMakeCache.txt')) as f:
            return any(line.strip() in ('HARBELL_TSAN:BOOL=ON', 'HARBELL_SANITIZE:BOOL=ON') for line in f)
    except OSError:
        return False


def show_cpu_share(cpu, during):
    """The program's processor time on average, as a share of one core: shown for the reader, never
    checked. A loaded machine or a sanitizer's build moves it; what decides a driver's part is what
    it counts (answers within their ceilings, descriptors, memory, the capture)."""
    build = ' (a sanitizer\'s build)' if sanitized_build() else ''
    print(f'     harbell used {cpu:.2f} of a core on average {during}{build}', flush=True)


def resident_kib(pid):
    """The process's resident memory in KiB (0 once it is gone)."""
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """The processor time the process has used so far, user and system."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Background:
    """Work of a thread of its own (run(), until self.stop is set) for as long as a with block lasts."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        raise NotImplementedError

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.stop.set()
        self.thread.join()


class Watcher(Background):
    """This machine's page: its status poll (with its key) and the heartbeat, asked one after the
    other for as long as the watch lasts, each with a ceiling (for liveness, not a speed goal);
    the same for a paired remote on a host of its own when one is given (a Remote); and the
    capture's growth. each_round (when given) runs once a round, on the watcher's thread."""

    def __init__(self, base, key, capture, ceiling=3.0, client='page', each_round=None, remote=None):
        self.base, self.key, self.capture, self.ceiling = base, key, capture, ceiling
        self.client, self.each_round, self.remote = client, each_round, remote
        self.samples, self.frames = [], []
        super().__init__()

    def run(self):
        while not self.stop.is_set():
            for name, route in (('status', f'status?client={self.client}&pagekey={self.key}'),
                                ('getHeartbeat', f'getHeartbeat?pagekey={self.key}')):
                started = time.time()
                status, _ = raw_get(self.base + route, timeout=self.ceiling)
                self.samples.append((name, status, time.time() - started))
            if self.remote:
                self.samples.extend(self.remote.round())
            self.frames.append((time.time(), pe.capture_frames(self.capture)))
            if self.each_round:
                self.each_round()
            time.sleep(0.2)

    def check_answered(self):
        """Each of the page's and the paired remote's requests answered within the ceiling
        throughout. The remote's requests on a new connection each are shown, not checked: while a
        stranger floods the port with connections, the kernel's queue of connections waiting for
        the program is full now and then, a new connection's first data is dropped and TCP sends it
        again only after 0.2 s, 0.6 s, 1.4 s, 3 s: no program behind that port can refuse the
        stranger before that queue."""
        names = ('status', 'getHeartbeat')
        if self.remote:
            names += ('remote status', 'remote getHeartbeat')
            check(self.remote.ready, 'the paired remote connected before the watch')
            print(f'     the paired remote opened {self.remote.reconnects} new connection(s) during the watch',
                  flush=True)
        for name in names:
            mine = [s for s in self.samples if s[0] == name]
            late = [s for s in mine if s[1] not in (200, 304) or s[2] >= self.ceiling]
            who = f'the paired remote\'s {name[7:]}' if name.startswith('remote ') else f'this machine\'s {name}'
            check(mine and not late, f'{who} answered within {self.ceiling:.0f} s throughout '
                  f'({len(mine)} asked, {len(late)} late or failed, '
                  f'slowest {max([s[2] for s in mine] or [0]):.2f} s)')
        if self.remote:
            for name in names[2:]:
                mine = [s for s in self.samples if s[0] == name.replace('remote ', 'remote new-connection ')]
                late = [s for s in mine if s[1] not in (200, 304) or s[2] >= self.ceiling]
                print(f'     the paired remote\'s {name[7:]} on a new connection each: {len(mine)} asked, '
                      f'{len(late)} not answered within {self.ceiling:.0f} s, '
                      f'slowest {max([s[2] for s in mine] or [0]):.2f} s', flush=True)

    def check_capture_grew(self):
        """Playback went on: the capture grew from one round to the next, with no stop over 2 s."""
        gaps = [b[0] - a[0] for a, b in zip(self.frames, self.frames[1:]) if b[1] <= a[1]]
        grew = self.frames and self.frames[-1][1] > self.frames[0][1]
        check(grew and not [g for g in gaps if g > 2.0],
              f'the capture kept growing (from {self.frames[0][1] if self.frames else 0} to '
              f'{self.frames[-1][1] if self.frames else 0} frames)')

    def __exit__(self, *args):
        super().__exit__(*args)
        if self.remote:
            self.remote.close()


def file_library(program, albums):
    """The user adds the music folder (the chooser is answered with it) and the albums appear."""
    base = f'http://127.0.0.1:{program.port}/'
    get(base + f'addToLibrary?pagekey={pe.PAGE_KEYS.get(program.port, "")}')
    filed = pe.wait_for(lambda: all(a in albums_text(base) for a in albums), 90, 1.0)
    if not check(bool(filed), 'the music folder is filed'):
        raise RuntimeError('nothing was filed')


def run(name, parts, with_library):
    """Starts harbell in a home of its own (with a library of generated albums when asked), runs
    parts(program, work, home, albums) and stops it; the work folder is kept when a check failed.
    The exit code: 1 when a check failed."""
    work = tempfile.mkdtemp(prefix=f'harbell-{name}-')
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    albums = pe.make_library(os.path.join(home, 'Music'), work) if with_library else []
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    try:
        program.start()
        if with_library:
            file_library(program, albums)
        parts(program, work, home, albums)
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        program.stop()
    return finish(work)


def finish(work):
    """The end of a driver's run: its work folder removed, or kept and named when a check failed;
    the count of failures printed; the exit code (1 when a check failed)."""
    if not pe.FAILURES:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print('kept for inspection:', work)
    print(f'{len(pe.FAILURES)} failure(s)')
    return 1 if pe.FAILURES else 0
