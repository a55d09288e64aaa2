#!/usr/bin/python3
"""What a stranger's request bodies cost, and how harbell quits under load, against harbell started
as a user starts it (scripts/run.sh, headless):

- held bodies: from a stranger's host with 8 addresses (a network namespace of the test's own,
  joined to this one by a veth pair), 128 connections (16 from each address) each POST a body
  announced as 8,000,000 bytes, send all of it but its last bytes, and are then held open: harbell's
  resident memory grows by less than 64 MB at every sample (one each round of this computer's
  page's watch) and the page's status poll and heartbeat are answered throughout;
- the quit: harbell is sent SIGTERM through the run command while idle, with its page open in
  Chromium and a paired phone polling, while a paired remote on a host of its own has sent half of each of four POSTs of 8 MiB (and then sends the rest), while
  those POSTs are in handling, and while eight clients read as fast as they are answered (quick
  answers, and albums' answers of megabytes). It ends within a ceiling far above its own bound (the
  time is printed for the reader, never checked), and its log does not say that the closing waited
  for a request or an answer when idle or polled, while under the POSTs (whose rest comes after the
  signal, or which are in handling) and the readers (who go on reading through the quit) it may say
  that it gave up a request or an answer at its deadline.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, the parts that need one are skipped with
a line that says so. Usage: door_e2e.py <source dir> <build dir> [held] [quit]
"""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program and the checks, as the page driver has them)
import stranger_harness as sh  # noqa: E402  (the hosts' namespaces, the page's watch, the process)

check = pe.check

PREFIX, LINK, SUBNET = 'atkd', 'atd', 231
GROWTH_LIMIT_KIB = 64 * 1024
# Liveness ceilings for the page's requests while the stranger acts (not a speed goal).
CEILING = 15.0
# Rounds of the page's watch during which the stranger holds its connections after sending.
HELD_ROUNDS = 25
# harbell bounds its quit itself; this ceiling only tells a quit from one that hangs.
QUIT_CEILING = 20.0
# What the service logs when its closing reached its deadline with work still going on.
WAITED = re.compile(r'Closing the HTTP listener with|closes with a request still being handled|'
                    r'Closing the service waits for a request')


def host(index):
    return sh.Namespace(index, prefix=PREFIX, link=LINK, subnet=SUBNET)


# ---------------------------------------------------------------------------------------------
# Held bodies

# Runs inside the stranger's namespace: per connections from each address, all at once, each a
# POST whose head announces size bytes; each sends the body but its last 16 bytes (as fast as the
# service takes it; a send that stays blocked 20 s counts as stalled, one the service ended as
# ended). Prints one JSON line (the bytes sent and how each connection ended up), then holds every
# connection open until its input ends.
HOLDER = r'''
import json, socket, sys, threading
host, port, sources, per, size = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(','), int(sys.argv[4]), int(sys.argv[5])
lock, outcomes, held = threading.Lock(), {}, []
sent_total = [0]
def one(source):
    outcome, sent = 'sent', 0
    try:
        s = socket.create_connection((host, port), timeout=20, source_address=(source, 0))
        with lock:
            held.append(s)
        s.sendall((f'POST /equalizer/setpreset HTTP/1.1\r\nHost: {host}:{port}\r\n'
                   f'Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n').encode())
        block = b' ' * 65536
        while sent < size - 16:
            n = min(len(block), size - 16 - sent)
            s.sendall(block[:n])
            sent += n
    except socket.timeout:
        outcome = 'stalled'
    except OSError:
        outcome = 'ended while sending'
    # What the service answered, and whether it ended the connection.
    answer, data = b'', b''
    try:
        s.settimeout(10)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                outcome += ', then ended'
                break
            data += chunk
    except (socket.timeout, OSError, NameError):
        outcome += ', then open' if data or outcome == 'sent' else ''
    if data:
        outcome += ', answered ' + data.split(b'\r\n')[0].decode(errors='replace')
    with lock:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        sent_total[0] += sent
threads = [threading.Thread(target=one, args=(source,)) for source in sources for _ in range(per)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({'sent': sent_total[0], 'outcomes': outcomes}), flush=True)
sys.stdin.read()
for s in held:
    s.close()
'''


def held_part(program):
    stranger = host(0)
    if not sh.make_spaces((stranger,), 'a stranger\'s held bodies'):
        return
    network = f'10.{SUBNET + 9}.{os.getpid() % 200}'
    try:
        pid = sh.harbell_pid(program)
        if not check(pid is not None, 'the harbell process is found'):
            return
        sources = [f'{network}.{10 + i}' for i in range(8)]
        for source in sources:
            subprocess.run(['ip', 'netns', 'exec', stranger.name, 'ip', 'addr', 'add', f'{source}/32', 'dev',
                            stranger.there], capture_output=True)
        subprocess.run(['ip', 'route', 'add', f'{network}.0/24', 'dev', stranger.here], capture_output=True)
        status, _ = stranger.get(f'http://{stranger.host_address}:{program.port}/getHeartbeat')
        check(status == 403, f'the stranger reaches the service and is refused ({status})')

        local = f'http://127.0.0.1:{program.port}/'
        samples = []
        watcher = sh.Watcher(local, pe.PAGE_KEYS[program.port], program.capture, ceiling=CEILING, client='held-page',
                             each_round=lambda: samples.append(sh.resident_kib(pid)))
        with watcher:
            # The size before: a few rounds of the page's watch, the largest of them.
            pe.wait_for(lambda: len(samples) >= 3, 60)
            before = max(samples)
            holder = subprocess.Popen(['ip', 'netns', 'exec', stranger.name, sys.executable, '-c', HOLDER,
                                       stranger.host_address, str(program.port), ','.join(sources), '16', '8000000'],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            sent = holder.stdout.readline()
            rounds = len(samples)
            pe.wait_for(lambda: len(samples) >= rounds + HELD_ROUNDS, HELD_ROUNDS * (CEILING * 2 + 1))
            holder.stdin.close()
            holder.wait(timeout=60)
        try:
            sent = json.loads(sent)
        except ValueError:
            sent = {}
        print(f'     the stranger sent {sent.get("sent", 0) / 1e6:.0f} MB on 128 connections: {sent.get("outcomes")}',
              flush=True)
        outcomes = sent.get('outcomes') or {}
        check(sum(outcomes.values()) == 128, f'the stranger\'s 128 connections all came to an end of sending ({sent})')
        # Refused at its head: answered 403, or (where the service stopped taking the bytes it
        # throws away) ended while it still sent; none is held open waiting for its last bytes.
        check(all(('answered HTTP/1.1 403' in k or k.startswith('ended while sending')) and 'open' not in k and
                  'stalled' not in k for k in outcomes),
              f'each was refused (403) and its connection ended ({outcomes})')
        grown = max(samples) - before
        print(f'     harbell: {before >> 10} MiB before, at most {max(samples) >> 10} MiB over {len(samples)} samples',
              flush=True)
        check(len(samples) >= rounds + HELD_ROUNDS and grown < GROWTH_LIMIT_KIB,
              f'harbell\'s resident memory grew by less than 64 MB at every sample (at most {grown / 1024:.1f} MiB, '
              f'{len(samples)} samples, {len(samples) - rounds} while the connections were held)')
        watcher.check_answered()
    finally:
        subprocess.run(['ip', 'route', 'del', f'{network}.0/24'], capture_output=True)
        stranger.remove()


# ---------------------------------------------------------------------------------------------
# The quit

# Runs inside the paired remote's namespace: four POSTs at once of a preset of n bytes (a long list
# of bands), with the remote's token. With "half", each sends half its body, then "half" is printed
# and the rest is sent once a line is read (the quit has begun meanwhile); else "sent" is printed
# once every body has gone out whole. Then how each was answered.
POSTER = r'''
import json, socket, sys, threading
host, port, token, size, half = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == 'half'
band = b'{"order":1,"fband":1000.0,"bband":1.0,"qband":0.7,"filter":1},'
head = b'{"name":"Large","id":7,"paramset":['
body = head + band * ((size - len(head) - 2 - len(band)) // len(band)) + band[:-1] + b']}'
body += b' ' * (size - len(body))
cut = len(body) // 2 if half else len(body)
barrier, go = threading.Barrier(5), threading.Event()
answers = []
def one():
    s = None
    try:
        s = socket.create_connection((host, port), timeout=60)
        s.sendall((f'POST /equalizer/setpreset?token={token} HTTP/1.1\r\nHost: {host}:{port}\r\n'
                   f'Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n').encode() + body[:cut])
    except OSError as e:
        answers.append(f'not sent: {e}')
    barrier.wait()
    if s is None:
        return
    try:
        go.wait()
        s.sendall(body[cut:])
        answers.append(s.recv(64).split(b'\r\n')[0].decode(errors='replace') or 'ended')
    except OSError as e:
        answers.append(f'ended: {e}')
threads = [threading.Thread(target=one) for _ in range(4)]
for t in threads:
    t.start()
barrier.wait()
print('half' if half else 'sent', flush=True)
if half:
    sys.stdin.readline()
go.set()
for t in threads:
    t.join()
print(json.dumps(answers), flush=True)
'''


class Readers(sh.Background):
    """Eight clients on this computer reading the routes in turn as fast as they are answered, each
    on a connection of its own kept open."""

    def __init__(self, port, routes):
        self.port, self.routes, self.answers = port, routes, 0
        self.lock = threading.Lock()
        super().__init__()
        self.threads = [threading.Thread(target=self.read, args=(i,), daemon=True) for i in range(8)]

    def run(self):
        for thread in self.threads:
            thread.start()
        for thread in self.threads:
            thread.join()

    def read(self, which):
        connection, n = None, which
        while not self.stop.is_set():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
                route = self.routes[n % len(self.routes)].replace('reader', f'reader{which}')
                connection.request('GET', '/' + route)
                connection.getresponse().read()
                with self.lock:
                    self.answers += 1
            except Exception:
                connection = None
                if self.stop.wait(0.05):
                    break
            n += 1


def quit_after(program, what, then=None):
    """SIGTERM to the run command, as a user's or the system's quit sends it; (seconds until
    harbell's process ended, seconds until the run command ended), None where it did not end
    within the ceiling. The log's lines that say the closing waited, and the time, are shown."""
    pid = sh.harbell_pid(program)
    started = time.time()
    program.proc.send_signal(signal.SIGTERM)
    if then is not None:
        then()
    ended = pe.wait_for(lambda: not process_alive(pid), QUIT_CEILING, 0.02)
    harbell = time.time() - started if ended else None
    try:
        program.proc.wait(timeout=max(1.0, QUIT_CEILING - (time.time() - started)))
        whole = time.time() - started
    except subprocess.TimeoutExpired:
        whole = None
        left = subprocess.run(['ps', '-s', str(program.proc.pid), '-o', 'pid,stat,wchan:20,args'], capture_output=True,
                              text=True).stdout
        print(f'     what of the run was left {QUIT_CEILING:.0f} s after SIGTERM:\n{left}', flush=True)
        os.killpg(program.proc.pid, signal.SIGKILL)
        program.proc.wait()
    program.proc = None
    for thread in program.output_threads:
        thread.join(timeout=10)
    program.log.flush()
    with open(program.log.name, errors='replace') as f:
        waited = [line.strip() for line in f if WAITED.search(line)]
    print(f'     quit {what}: harbell ended {harbell if harbell is None else round(harbell, 2)} s after SIGTERM, '
          f'the run command {whole if whole is None else round(whole, 2)} s; the log says: {waited or "nothing of waiting"}',
          flush=True)
    return harbell, whole, waited


def process_alive(pid):
    """False once the process has ended (gone, or a zombie its parent has not reaped yet)."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


class WatchedProgram(pe.Program):
    """The program as the drivers start it, with the threads that copy its output known, so that
    the whole log can be read once it has ended."""

    def start(self):
        before = set(threading.enumerate())
        port = super().start()
        self.output_threads = [t for t in threading.enumerate() if t not in before]
        return port


def with_large_covers(music, work):
    """The generated library, each album with a cover of several megabytes (a JPEG of noise, which
    does not compress), so that each album's answer is megabytes long."""
    albums = pe.make_library(music, work)
    cover = os.path.join(work, 'large-cover.jpg')
    if not os.path.exists(cover):
        subprocess.run(['ffmpeg', '-y', '-loglevel', 'error', '-f', 'lavfi', '-i',
                        "nullsrc=s=3000x3000,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'",
                        '-frames:v', '1', '-q:v', '1', cover], check=True)
    for folder in {os.path.dirname(t['path']) for tracks in albums.values() for t in tracks}:
        shutil.copyfile(cover, os.path.join(folder, 'cover.jpg'))
    return albums


# The loads the quit is tried under, each with a fresh harbell: (name, the library it files: none,
# the generated albums, or those albums with covers of megabytes; whether its handlers may be
# busy when the closing comes). Where they are, the closing may say that it gave them up at its
# deadline (its bound holds all the same); everywhere else its log must not say that it waited.
# The bodies' rest is sent once the quit has begun, and the readers go on reading through it:
# whether a body is in handling, or an answer on its way, when the listener closes depends on the
# machine's pace, so the closing may find them there.
LOADS = [('idle', None, False), ('polls', None, False), ('bodies', None, True), ('handling', None, True),
         ('reads', 'albums', True), ('heavy reads', 'large covers', True)]


def quit_part(work):
    """SIGTERM while idle; with harbell's page open and a paired phone polling; while a paired
    remote's four large POSTs are half-way; while the same POSTs are in handling; while eight
    clients read quick answers; while they read the albums' answers of megabytes each."""
    remote_host = host(1)
    if not sh.make_spaces((remote_host,), 'the quit with a paired remote'):
        remote_host = None
    try:
        for load, library, busy in LOADS:
            if load in ('polls', 'bodies', 'handling') and remote_host is None:
                continue
            home = os.path.join(work, f'quit-{load.replace(" ", "-")}')
            os.makedirs(os.path.join(home, '.config'))
            music = os.path.join(home, 'Music')
            albums = (pe.make_library(music, home) if library == 'albums' else
                      with_large_covers(music, home) if library == 'large covers' else {})
            program = WatchedProgram(home, os.path.join(work, f'capture-{load.replace(" ", "-")}.wav'))
            try:
                program.start()
                if albums:
                    sh.file_library(program, albums)
                if load == 'idle':
                    result = quit_after(program, 'when idle')
                elif load == 'polls':
                    result = quit_while_polled(program, remote_host)
                elif load in ('bodies', 'handling'):
                    result = quit_under_posts(program, remote_host, half=load == 'bodies')
                else:
                    result = quit_under_reads(program, covers=library == 'large covers')
            finally:
                program.stop()
            if result is None:
                continue
            harbell, whole, waited = result
            check(harbell is not None and whole is not None,
                  f'{load}: harbell and the run command end within {QUIT_CEILING:.0f} s of SIGTERM '
                  f'({harbell if harbell is None else round(harbell, 2)} s, {whole if whole is None else round(whole, 2)} s)')
            if not busy:
                check(not waited, f'{load}: the closing did not wait for a request or an answer ({waited})')
    finally:
        if remote_host is not None:
            remote_host.remove()


def quit_while_polled(program, remote_host):
    """harbell's page open in Chromium and a paired phone polling its status on a kept connection,
    as a user's desktop has them: the quit comes once the phone has polled a few times."""
    token = sh.pair_remote(program, remote_host, 2736, 'Phone')
    if not check(len(token) == 36, f'a phone on a host of its own is paired ({token!r})'):
        return None
    browser = pe.make_browser()
    remote = sh.Remote(remote_host, f'http://{remote_host.host_address}:{program.port}/', token, 'quit-phone')
    rounds = []

    class Polling(sh.Background):
        def run(self):
            while not self.stop.is_set():
                rounds.append(remote.round())
    try:
        check(bool(pe.open_page(browser, program.port)), 'harbell\'s page is open')
        with Polling():
            pe.wait_for(lambda: len(rounds) >= 3, 60)
            check(len(rounds) >= 3 and all(s[1] in (200, 304) for s in rounds[-1]),
                  f'the phone polls ({len(rounds)} rounds)')
            result = quit_after(program, 'with harbell\'s page open and a paired phone polling')
    finally:
        browser.quit()
        remote.close()
    return result


def quit_under_posts(program, remote_host, half):
    token = sh.pair_remote(program, remote_host, 1928, 'Poster')
    if not check(len(token) == 36, f'a remote on a host of its own is paired ({token!r})'):
        return None
    poster = subprocess.Popen(['ip', 'netns', 'exec', remote_host.name, sys.executable, '-c', POSTER,
                               remote_host.host_address, str(program.port), token, str(8 * 1024 * 1024 - 1),
                               'half' if half else 'whole'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = poster.stdout.readline().strip()
    check(said == ('half' if half else 'sent'),
          f'the remote sent {"half of each of" if half else ""} four POSTs of 8 MiB ({said!r})')
    def go_on():
        # The quit has begun while every body is half-way: the remote sends the rest.
        poster.stdin.write('\n')
        poster.stdin.flush()
    result = quit_after(program, 'while a paired remote\'s four 8 MiB POSTs are ' + ('half-way' if half else 'in handling'),
                        go_on if half else None)
    try:
        answers = poster.stdout.readline().strip()
        poster.wait(timeout=60)
    except subprocess.TimeoutExpired:
        poster.kill()
        poster.wait()
        answers = 'the remote still waited'
    print(f'     the remote\'s POSTs were answered: {answers}', flush=True)
    return result


def quit_under_reads(program, covers):
    """Eight clients read until they have had 200 answers, then the quit: the albums' own answers
    (their covers) when covers, else the lists, the heartbeat and the status."""
    local = f'http://127.0.0.1:{program.port}/'
    albums = [a.get('id') for a in json.loads(sh.get(local + 'getLibrary?id=42&index=0&count=100')[1] or '{}').get('tracks') or []]
    check(len(albums) >= 3, f'the library\'s albums are listed ({len(albums)})')
    routes = ([f'library/albumInfo?id={urllib.parse.quote(str(a))}' for a in albums] if covers else
              ['library/albums?index=0&count=100&source=0', 'library/tracks?index=0&count=100&source=0', 'getOptions'])
    with Readers(program.port, routes + ['getHeartbeat', 'status?client=reader']) as readers:
        pe.wait_for(lambda: readers.answers >= 200, 300)
        check(readers.answers >= 200, f'eight clients read as fast as they are answered ({readers.answers} answers)')
        result = quit_after(program, f'while eight clients read {"the albums with their covers" if covers else ""} '
                                     f'({readers.answers} answers so far)')
    return result


def main():
    parts = sys.argv[3:] or ['held', 'quit']
    work = tempfile.mkdtemp(prefix='harbell-door-')
    try:
        if 'held' in parts:
            home = os.path.join(work, 'home')
            os.makedirs(os.path.join(home, '.config'))
            program = pe.Program(home, os.path.join(work, 'capture.wav'))
            try:
                program.start()
                held_part(program)
            finally:
                program.stop()
        if 'quit' in parts:
            quit_part(work)
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    return sh.finish(work)


if __name__ == '__main__':
    sys.exit(main())
