#!/usr/bin/python3
"""Long texts and searches from a stranger, tried against harbell started as a user starts it
(scripts/run.sh, headless), with a real library of generated albums.

A client in a network namespace of its own (joined to this one by a veth pair, as in
trust_e2e.py) sends values of megabytes (a library search of 10 MB, a history of 9 MB, a search
text of 4 MB), then 60 small searches while those are served, and names that are not text.
Meanwhile this machine's page polls the status with its key and asks for the heartbeat, and so
does a remote paired from a host of its own (keeping its connection open): each answers within
3 s throughout, the virtual device's capture keeps growing (harbell's processor time is shown),
the long requests are refused at once, and no playlist is made of a name that is not text (every
answer of the library stays valid JSON in UTF-8).

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, the stranger's part is skipped with a
line that says so. Usage: longtext_e2e.py <source dir> <build dir>
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402
import stranger_harness as sh  # noqa: E402  (the run, the namespace joined by a veth pair, the watch)
from stranger_harness import Watcher, cpu_seconds, harbell_pid, raw_get  # noqa: E402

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


def stranger_get(space, url):
    """(status, body, whether the body is UTF-8) of a GET made from inside the namespace; the body
    is read as bytes (an answer that is not UTF-8 is a finding, not a crash of the driver)."""
    status, body = space.get_bytes(url)
    try:
        return status, body.decode('utf-8'), True
    except UnicodeDecodeError:
        return status, body.decode('utf-8', errors='replace'), False


def stranger_part(program, capture):
    # The stranger's host, and a paired remote's host of its own.
    space, remote_space = sh.Namespace(), sh.Namespace(index=1)
    if not sh.make_spaces((space, remote_space), 'a stranger on the network'):
        return
    try:
        local = f'http://127.0.0.1:{program.port}/'
        remote = f'http://{space.host_address}:{program.port}/'
        key = pe.PAGE_KEYS.get(program.port, '')
        status, _ = space.get(remote + 'getHeartbeat')
        check(status == 403, f'the stranger reaches the service at {space.host_address} and is refused ({status})')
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
            # A stranger may not do anything but announce itself (403) or, where the query's text
            # is read before who asks, is refused for the text.
            check(utf8 and ((status == 400 and answer == f'Bad Request: {why}') or status == 403),
                  f'the stranger: /{route} is refused ({status} {body[:80]})')
            if 'create' in route:
                # This computer may make playlists: there the name's form is what is refused.
                status, raw = raw_get(local + route + f'&pagekey={key}')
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

        # The long values and the searches, while this machine's page and a paired remote keep asking.
        token = sh.pair_remote(program, remote_space, 1357, 'Kitchen')
        check(len(token) == 36, f'a remote on a host of its own is paired ({token!r})')
        remote_base = f'http://{remote_space.host_address}:{program.port}/'
        paired = sh.Remote(remote_space, remote_base, token, 'longtext-remote')
        with Watcher(local, key, capture, remote=paired) as watcher:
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
        # Refused before anything reads the value: the ceiling only tells that apart from a value
        # handled first (a 4 MB one once held its request thread for minutes), not a speed.
        for r in long_ones:
            check(r['status'] in (400, 414) and r['seconds'] < 60,
                  f'the stranger: {r["target"]}... of {r["length"]} characters is refused '
                  f'({r["status"]} in {r["seconds"]} s: {r["body"][:60]})')
        # 60 searches at once from one address: each is refused at once (403: a stranger may only
        # announce itself), or, where a search were let through, answered: 503 beyond
        # the searches that may run side by side, 429 beyond the requests a stranger may have in
        # handling, or its connection ended beyond the connections one stranger may hold (no
        # answer, but not a wait for one).
        small = [r for r in results if r['length'] <= 100000]
        outcomes = {}
        for r in small:
            if r['status'] == 200:
                outcome = 'answered'
            elif r['status'] in (403, 429, 503):
                outcome = f'refused {r["status"]}'
            elif r['status'] == 0 and 'timed out' not in r['body']:
                outcome = 'connection ended'
            else:
                outcome = f'neither ({r["status"]} after {r["seconds"]} s: {r["body"][:60]})'
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        check(small and not [o for o in outcomes if o.startswith('neither')],
              f'the stranger\'s small searches are each answered or refused at once ({outcomes}; slowest '
              f'{max([r["seconds"] for r in small] or [0])} s)')

        watcher.check_answered()
        watcher.check_capture_grew()
        sh.show_cpu_share(cpu, 'during the attack')

        # Afterwards the stranger is answered as ever: refused at once; this computer searches.
        status, body, _ = stranger_get(space, remote + 'search?which=albums&searchTerm=a')
        check(status == 403, f'the stranger: a search is refused afterwards as before ({status})')
        status, _, _ = sh.get(local + 'search?which=albums&searchTerm=a&index=0&count=10')
        check(status == 200, f'this computer: a search answers afterwards ({status})')
    finally:
        space.remove()
        remote_space.remove()


def main():
    return sh.run('longtext', lambda program, work, home, albums: stranger_part(program, program.capture),
                  with_library=True)


if __name__ == '__main__':
    sys.exit(main())
