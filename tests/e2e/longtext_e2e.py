#!/usr/bin/python3
"""Long texts and searches from a stranger, tried against harbell started as a user starts it
(scripts/run.sh, headless), with a real library of generated albums.

A client in a network namespace of its own (joined to this one by a veth pair, as in
trust_e2e.py) sends values of megabytes (a library search of 10 MB, a history of 9 MB, a search
text of 4 MB), then 60 small searches while those are served, and names that are not text.
Meanwhile this machine's page polls the status with its key and asks for the heartbeat: each
answers within 3 s throughout, the virtual device's capture keeps growing, harbell uses less than
one core on average, the long requests are refused at once, and no playlist is made of a name that
is not text (every answer of the library stays valid JSON in UTF-8).

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, the stranger's part is skipped with a
line that says so. Usage: longtext_e2e.py <source dir> <build dir>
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
import page_e2e as pe  # noqa: E402
import trust_e2e as te  # noqa: E402  (the namespace joined by a veth pair)

check = pe.check

# What the stranger runs inside its namespace: it makes the long addresses itself (a command line
# cannot carry megabytes) and sends every request at once, each on its own connection.
ATTACKER = r'''
import json, socket, sys, threading, time
host, port = sys.argv[1], int(sys.argv[2])

def send(target, timeout=150):
    started = time.time()
    status, body = 0, b''
    try:
        s = socket.create_connection((host, port), timeout=timeout)
        s.sendall(('GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n' % (target, host, port)).encode())
        data = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if data.startswith(b'HTTP/'):
            status = int(data.split(b' ', 2)[1])
        body = data.split(b'\r\n\r\n', 1)[1] if b'\r\n\r\n' in data else b''
    except Exception as e:
        body = str(e).encode()
    return {'target': target[:48], 'length': len(target), 'status': status,
            'seconds': round(time.time() - started, 2), 'body': body[:160].decode('utf-8', 'replace')}

results, lock = [], threading.Lock()
def run(target):
    r = send(target)
    with lock:
        results.append(r)

long_ones = ['/library/search?param=' + 'a' * (10 << 20), '/setHistory?k=' + 'b' * (9 << 20),
             '/search?which=tracks&searchTerm=' + 'c' * (4 << 20), '/search?which=albums&searchTerm=' + '%41' * (1 << 20)]
small = ['/search?which=tracks&searchTerm=Morning%d' % i for i in range(60)]
# The long ones first; the small searches once those have arrived and are being served (a search
# that waits for a long one holds a request thread while it waits).
threads = [threading.Thread(target=run, args=(t,)) for t in long_ones]
for t in threads:
    t.start()
time.sleep(8)
later = [threading.Thread(target=run, args=(t,)) for t in small]
for t in later:
    t.start()
for t in threads + later:
    t.join()
print(json.dumps(results))
'''


def raw_get(url, timeout=5.0):
    """(status, body bytes) of a GET; status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except Exception:
        return 0, b''


def stranger_get(space, url):
    """(status, body, whether the body is UTF-8) of a GET made from inside the namespace; the body
    is read as bytes (an answer that is not UTF-8 is a finding, not a crash of the driver)."""
    done = subprocess.run(['ip', 'netns', 'exec', space.name, 'curl', '-s', '-m', '5', '-o', '-', '-w', '\n%{http_code}',
                           url], capture_output=True)
    body, _, status = done.stdout.rpartition(b'\n')
    try:
        return int(status or 0), body.decode('utf-8'), True
    except UnicodeDecodeError:
        return int(status or 0), body.decode('utf-8', errors='replace'), False


def harbell_pid(program):
    """The harbell process that the run command started (a member of its session)."""
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            with open(f'/proc/{entry}/comm') as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == 'harbell' and int(fields[3]) == program.proc.pid:
            return int(entry)
    return None


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Watcher:
    """This machine's page: its status poll (with its key) and the heartbeat, asked one after the
    other for as long as the watch lasts, each with a 3 s ceiling; and the capture's growth."""

    def __init__(self, base, key, capture):
        self.base, self.key, self.capture = base, key, capture
        self.samples, self.frames = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            for name, route in (('status', f'status?client=page&pagekey={self.key}'),
                                ('getHeartbeat', f'getHeartbeat?pagekey={self.key}')):
                started = time.time()
                status, _ = raw_get(self.base + route, timeout=3.0)
                self.samples.append((name, status, time.time() - started))
            self.frames.append((time.time(), pe.capture_frames(self.capture)))
            time.sleep(0.2)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.stop.set()
        self.thread.join()


def stranger_part(program, capture):
    space = te.Namespace()
    problem = space.make()
    if problem:
        print(f'SKIP a stranger on the network: no network namespace could be made ({problem})', flush=True)
        return
    try:
        local = f'http://127.0.0.1:{program.port}/'
        remote = f'http://{space.host_address}:{program.port}/'
        key = pe.PAGE_KEYS.get(program.port, '')
        status, _ = space.get(remote + 'getHeartbeat')
        check(status == 200, f'the stranger reaches the service at {space.host_address} ({status})')
        pid = harbell_pid(program)
        check(pid is not None, 'harbell\'s process is found')

        # Names that are not text: refused, saying which key, and nothing is made of them.
        for route, why in [('createPlaylist?name=%FF%FE%C0%AF', 'name is not UTF-8 text'),
                           ('createPlaylist?name=a%00b', 'name holds a NUL character'),
                           ('library/playlist/create?name=%C0%AF', 'name is not UTF-8 text'),
                           ('library/search?param=%FF', 'param is not UTF-8 text')]:
            status, body, utf8 = stranger_get(space, remote + route)
            try:
                answer = json.loads(body or '""')
            except ValueError:
                answer = None
            # A stranger may not make playlists at all (403); a search it may, so the text is what
            # is refused there.
            check(utf8 and ((status == 400 and answer == f'Bad Request: {why}') or
                            (status == 403 and 'create' in route)),
                  f'the stranger: /{route} is refused ({status} {body[:80]})')
            if 'create' in route:
                # This computer may make playlists: there the name's form is what is refused.
                status, raw = raw_get(local + route)
                try:
                    answer = json.loads(raw.decode('utf-8') or '""')
                except (UnicodeDecodeError, ValueError):
                    answer = None
                check(status == 400 and answer == f'Bad Request: {why}',
                      f'this computer: /{route} is refused ({status} {raw[:80]!r})')
        status, body = raw_get(local + 'library/playlist?index=0&count=1000&source=0')
        try:
            names = [p.get('name', '') for p in (json.loads(body.decode('utf-8')).get('playlists') or [])]
            valid = True
        except (UnicodeDecodeError, ValueError, AttributeError):
            names, valid = [], False
        check(status == 200 and valid, f'the library\'s playlists are valid JSON in UTF-8 ({status})')
        check(not any(n == 'a' or '\ufffd' in n or '\x0f' in n for n in names),
              f'no playlist was made of those names ({names})')

        # The long values and the searches, while this machine's page keeps asking.
        with Watcher(local, key, capture) as watcher:
            time.sleep(1.0)
            cpu_before, wall_before = cpu_seconds(pid), time.time()
            done = subprocess.run(['ip', 'netns', 'exec', space.name, '/usr/bin/python3', '-c', ATTACKER,
                                      space.host_address, str(program.port)], capture_output=True, text=True,
                                     timeout=600)
            cpu = (cpu_seconds(pid) - cpu_before) / max(time.time() - wall_before, 1e-3)
            time.sleep(1.0)
        try:
            results = json.loads(done.stdout)
        except ValueError:
            results = []
        check(len(results) == 64, f'the stranger\'s 64 requests were all sent ({len(results)}; {done.stderr[-300:]})')
        long_ones = [r for r in results if r['length'] > 100000]
        for r in long_ones:
            check(r['status'] in (400, 414) and r['seconds'] < 10,
                  f'the stranger: {r["target"]}... of {r["length"]} characters is refused at once '
                  f'({r["status"]} in {r["seconds"]} s: {r["body"][:60]})')
        small = [r for r in results if r['length'] <= 100000]
        answered = [r for r in small if r['status'] in (200, 503)]
        check(len(answered) == len(small), f'the stranger\'s small searches are each answered or refused at once '
              f'({len(answered)} of {len(small)}; slowest {max([r["seconds"] for r in small] or [0])} s)')

        for name in ('status', 'getHeartbeat'):
            mine = [s for s in watcher.samples if s[0] == name]
            late = [s for s in mine if s[1] not in (200, 304) or s[2] >= 3.0]
            check(mine and not late, f'this machine\'s {name} answered within 3 s throughout '
                  f'({len(mine)} asked, {len(late)} late or failed, slowest {max([s[2] for s in mine] or [0]):.2f} s)')
        gaps = [b[0] - a[0] for a, b in zip(watcher.frames, watcher.frames[1:]) if b[1] <= a[1]]
        grew = watcher.frames and watcher.frames[-1][1] > watcher.frames[0][1]
        check(grew and not [g for g in gaps if g > 2.0],
              f'the capture kept growing (from {watcher.frames[0][1] if watcher.frames else 0} to '
              f'{watcher.frames[-1][1] if watcher.frames else 0} frames)')
        check(cpu < 1.0, f'harbell used less than one core on average during the attack ({cpu:.2f})')

        # Afterwards the stranger's searches work as ever.
        status, body, _ = stranger_get(space, remote + 'search?which=albums&searchTerm=a')
        check(status == 200, f'the stranger: a search answers afterwards ({status})')
    finally:
        space.remove()


def main():
    work = tempfile.mkdtemp(prefix='harbell-longtext-')
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    albums = pe.make_library(os.path.join(home, 'Music'), work)
    capture = os.path.join(work, 'capture.wav')
    program = pe.Program(home, capture)
    try:
        port = program.start()
        base = f'http://127.0.0.1:{port}/'
        te.get(base + f'addToLibrary?pagekey={pe.PAGE_KEYS.get(port, "")}')
        filed = pe.wait_for(lambda: all(a in te.albums_text(base) for a in albums), 90, 1.0)
        if not check(bool(filed), 'the music folder is filed'):
            raise RuntimeError('nothing was filed')
        stranger_part(program, capture)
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
