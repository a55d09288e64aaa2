#!/usr/bin/python3
"""Who the program's REST service trusts, tried against harbell started as a user starts it
(scripts/run.sh, headless), with a real library of generated albums:

- another host: a client in a network namespace of its own, joined to this one by a veth pair
  with addresses chosen here, is refused everything but announcing itself (403, nothing changed,
  nothing read), also with made-up tokens; a paired remote's searches read every album's cover of
  megabytes and keep none of it (harbell's memory grows by less than 64 MB); this machine's requests are
  carried out with the page key;
- a page in real Chromium that calls the service under other names of this computer
  ([::ffff:7f00:1], the host name), which the browser marks with nothing, changes nothing; a page
  in the paired phone's browser (the remote's address without its token) changes nothing; a
  library answer asked with a token reaches only the paired remote that asked, without cover
  bytes; the page's disconnection of a remote tells it harbell did it;
- cover paths: /etc/passwd, /dev/zero, a FIFO, a folder, a 2 GB sparse file, a link to a text file,
  a picture outside the library and a real JPEG and PNG in it, set as a playlist's cover from this
  machine: only the pictures in the library are kept and sent, every request is answered and the
  library routes go on answering;
- another web page in real headless Chromium (an <img>, a form, a sandboxed frame's fetch)
  changes nothing and reads nothing;
- pairing: a remote on the other host asks to be paired and the program's pairing window comes
  up; only the page on this machine sees and accepts the request; once paired from the page, the
  remote's token carries out what needs this machine or a paired remote while an unpaired
  remote's does not, and after disconnecting from the page no longer does;
- pairing cannot be pre-empted: a stranger announces the tablet's code before the tablet; the page
  shows both with their addresses, the code alone pairs neither, and the user's pick pairs the
  tablet alone.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's
own namespaces only. Without the rights to make a namespace, that part is skipped with a line
that says so. Usage: trust_e2e.py <source dir> <build dir> [part ...]
"""

import base64
import contextlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import types
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program, the library and the browser, as the page driver has them)
import stranger_harness as sh  # noqa: E402  (the run, the other host's namespace, timed GETs)
from stranger_harness import Namespace, albums_text, get  # noqa: E402

check = pe.check


def volume(base):
    status, body, _ = get(base + 'getHeartbeat')
    return json.loads(body)['volume']['volumeLevel'] if status == 200 else None


def album_names(base):
    """The names of the library's albums, sorted (the reply's other members, and an album's id while
    the folder's filing settles, may vary)."""
    try:
        albums = json.loads(albums_text(base)).get('albums') or []
    except (ValueError, AttributeError):
        return []
    return sorted(a.get('name', '') for a in albums)


# Every album folder holds a cover of several megabytes (a real JPEG of noise, which does not
# compress): the answer path that once put every item's cover, in base64, into every client's poll
# and the whole state held a few copies of them per search, far beyond the 64 MB bound of the
# paired remote's searches in the strangers' part, where the library's small generated covers
# stayed within it.
LARGE_COVER_SIDE = 3000
large_cover_bytes = 0


def with_large_covers(make_library):
    def make(music, work):
        albums = make_library(music, work)
        cover = os.path.join(work, 'large-cover.jpg')
        subprocess.run(['ffmpeg', '-y', '-loglevel', 'error', '-f', 'lavfi', '-i',
                        f"nullsrc=s={LARGE_COVER_SIDE}x{LARGE_COVER_SIDE},"
                        "geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'",
                        '-frames:v', '1', '-q:v', '1', cover], check=True)
        for folder in {os.path.dirname(t['path']) for tracks in albums.values() for t in tracks}:
            shutil.copyfile(cover, os.path.join(folder, 'cover.jpg'))
        global large_cover_bytes
        large_cover_bytes = os.path.getsize(cover)
        return albums
    return make


def largest_album_cover(local):
    """The size in bytes (base64) of the largest cover among the library's albums, as each album's
    own answer carries it (made smaller when the cover is larger than an answer carries)."""
    try:
        albums = json.loads(albums_text(local)).get('albums') or []
    except (ValueError, AttributeError):
        return 0
    largest = 0
    for album in albums:
        status, body, _ = get(local + f'library/albumInfo?id={urllib.parse.quote(str(album.get("id", "")))}', timeout=30.0)
        if status == 200:
            start = body.find('"imagedata":"')
            largest = max(largest, body.find('"', start + 13) - start - 13 if start >= 0 else 0)
    return largest


def serve_site(site):
    """A quiet web server on this machine for the pages in the folder site; shutdown() ends it."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=site, **kwargs)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@contextlib.contextmanager
def remote_and_stranger(program, what):
    """A real remote's host and a stranger's, each a namespace of its own: yields their namespaces
    (home, attacker) and the service's addresses (local, remote, evil) with the page key, or None
    (after saying what is skipped) when no namespace can be made. Removes both at the end."""
    home, attacker = Namespace(0), Namespace(1)
    if not sh.make_spaces((home, attacker), what):
        yield None
        return
    try:
        yield types.SimpleNamespace(home=home, attacker=attacker, local=f'http://127.0.0.1:{program.port}/',
                                    key=pe.PAGE_KEYS.get(program.port, ''),
                                    remote=f'http://{home.host_address}:{program.port}/',
                                    evil=f'http://{attacker.host_address}:{program.port}/')
    finally:
        home.remove()
        attacker.remove()


# ---------------------------------------------------------------------------------------------
# Another host on its own network

def another_host_part(program, home, albums):
    space = Namespace()
    problem = space.make()
    if problem:
        print(f'SKIP another host on the network: no network namespace could be made ({problem})', flush=True)
        return
    try:
        local = f'http://127.0.0.1:{program.port}/'
        remote = f'http://{space.host_address}:{program.port}/'
        files = [t['path'] for tracks in albums.values() for t in tracks]
        album_before = albums_text(local)
        # The service holds one library answer for every client, and a status reply (the program's
        # own page polls) resets it: a list that comes back empty is asked again.
        names_before = pe.wait_for(lambda: album_names(local), 10) or []
        status, body = space.get(remote + 'getHeartbeat')
        check(status == 403, f'another host reaches the service at {space.host_address} and is refused ({status})')

        # Attack: the user's music to the trash, the cache and the artwork deleted, desktop acts.
        uuids = [part.split('"')[0] for part in album_before.split('"id":"')[1:]]
        guarded = [f'deleteItem?uuid={uuids[0] if uuids else 1}&id={uuids[0] if uuids else 1}&removeFromComputer=true',
                   'clearCache', 'clearLocalCache?which=local&x=1', 'showTrackFile?uuid=1', 'deviceWindow',
                   'scanLocalAudioFiles', 'selectLocalDownloadLocation', 'logout',
                   'library/setPlaylistInfo?id=1&artwork=%2Fetc%2Fpasswd']
        for route in guarded:
            status, body = space.get(remote + route)
            check(status == 403 and 'Pair this remote' in body, f'another host: /{route.split("?")[0]} is refused ({status} {body[:80]})')
        check(all(os.path.exists(f) for f in files), 'another host: no music file was moved')
        names_after = pe.wait_for(lambda: album_names(local) == names_before and names_before, 10) and names_before or album_names(local)
        check(names_after == names_before and names_before,
              f'another host: the library is as it was ({len(names_before)} albums before, {len(names_after)} after)')
        if names_after != names_before:
            print('     before:', names_before, '\n     after: ', names_after, flush=True)

        # A remote that announced itself but was not paired by the user is given no token, and a
        # made-up one proves nothing.
        status, body = space.get(remote + 'authenticate?code=4321&name=Stranger&version=1')
        check(status == 200 and '"token":""' in body.replace(' ', ''), f'another host: an announcement is given no token ({body[:60]})')
        status, _ = space.get(remote + f'clearCache?token={NEVER_PAIRED}')
        check(status == 403, f'another host: an unpaired token changes nothing ({status})')

        # Neither reading nor changing: a stranger may only announce itself.
        for route in ['library/albums?index=0&count=5&source=0', 'getEQ', 'scanGetProgress', 'getHeartbeat']:
            status, _ = space.get(remote + route)
            check(status == 403, f'another host: /{route.split("?")[0]} is refused ({status})')
        key = pe.PAGE_KEYS.get(program.port, '')
        get(local + f'playback?volume=55&pagekey={key}')
        pe.wait_for(lambda: volume(local) == 55, 5)
        for route in ['playback?volume=40', 'setPlayState?state=stop', 'quit', 'createPlaylist?name=Stranger',
                      'setHistory?page=x', 'setDevice?currentDevice=x', 'getLogin']:
            status, body = space.get(remote + route)
            check(status == 403, f'another host: /{route.split("?")[0]} is refused ({status} {body[:60]})')
        check(volume(local) == 55, f'another host: the volume is as it was ({volume(local)})')

        # From this machine: changes, files and the desktop only with the user's page key.
        status, body, _ = get(local + 'showTrackFile?uuid=nosuchtrack')
        check(status == 403, f'this machine without the page key: /showTrackFile is refused ({status})')
        status, body, _ = get(local + f'showTrackFile?uuid=nosuchtrack&pagekey={key}')
        check(status != 403, f'this machine: /showTrackFile is carried out ({status})')
        status, body, _ = get(local + f'clearLocalCache?which=tidal&x=1&pagekey={key}')
        check(status == 200, f'this machine: /clearLocalCache is carried out ({status})')
    finally:
        space.remove()


# ---------------------------------------------------------------------------------------------
# Pairing: the program's window when a remote asks, and the page on this machine

# A token of the form the service hands out, which no remote was ever given.
NEVER_PAIRED = '00000000-0000-4000-8000-000000000000'


def program_display(program):
    """(display, authority file) of the virtual display that the run command started for the
    program, found through the display server's listening socket; None when there is none."""
    session = program.proc.pid
    members = {}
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
        if int(fields[3]) == session:
            members.setdefault(comm, int(entry))
    server, harbell = members.get('Xvfb'), members.get('harbell')
    if not server or not harbell:
        return None
    with open(f'/proc/{harbell}/environ', 'rb') as f:
        environment = dict(item.split(b'=', 1) for item in f.read().split(b'\0') if b'=' in item)
    sockets = set()
    for fd in os.listdir(f'/proc/{server}/fd'):
        try:
            target = os.readlink(f'/proc/{server}/fd/{fd}')
        except OSError:
            continue
        if target.startswith('socket:['):
            sockets.add(target[8:-1])
    with open(f'/proc/{server}/net/unix') as f:
        for line in f.read().splitlines()[1:]:
            parts = line.split()
            if len(parts) >= 8 and parts[6] in sockets and '.X11-unix/X' in parts[7]:
                display = ':' + parts[7].rsplit('X', 1)[1], environment.get(b'XAUTHORITY', b'').decode()
                # Only a display this test can read proves anything about the windows on it.
                reached = subprocess.run(['xwininfo', '-display', display[0], '-root'], capture_output=True,
                                         env=dict(os.environ, XAUTHORITY=display[1]))
                return display if reached.returncode == 0 else None
    return None


def window_shown(display, title):
    """True when a top-level window with this title (its UTF-8 name, as the tree shows it) is mapped
    and viewable on the display."""
    env = dict(os.environ, XAUTHORITY=display[1])
    tree = subprocess.run(['xwininfo', '-display', display[0], '-root', '-children'], capture_output=True, text=True,
                          env=env).stdout
    for line in tree.splitlines():
        parts = line.split()
        if parts and parts[0].startswith('0x') and f'"{title}"' in line:
            state = subprocess.run(['xwininfo', '-display', display[0], '-id', parts[0]], capture_output=True,
                                   text=True, env=env).stdout
            if 'Map State: IsViewable' in state:
                return True
    return False


def pairing_state(base, key):
    status, body, _ = get(base + f'pairing?pagekey={key}')
    return json.loads(body) if status == 200 else None


def page_pairing_texts(browser):
    return browser.execute_script(
        "const c = document.getElementById('content');"
        "return c ? c.innerText : '';")


def pairing_part(program):
    """A remote on another host asks to be paired: the program's pairing window comes up; the
    user pairs it from the page on this machine; its token then carries out what only this machine
    or a paired remote may do, while another unpaired remote is still refused; only this machine's
    page may see or accept pairing requests."""
    space = Namespace()
    problem = space.make()
    if problem:
        print(f'SKIP pairing a remote on the network: no network namespace could be made ({problem})', flush=True)
        return
    browser = None
    try:
        local = f'http://127.0.0.1:{program.port}/'
        remote = f'http://{space.host_address}:{program.port}/'
        key = pe.PAGE_KEYS.get(program.port, '')
        display = program_display(program)
        if display is None:
            print('SKIP the pairing window: the program runs on a display of the user\'s own', flush=True)
        else:
            check(not window_shown(display, 'Pair Remote'), 'no pairing window before a remote asks')

        # No token until the user has paired it: nobody learns one by announcing a code.
        status, body = space.get(remote + 'authenticate?code=4821&name=Kitchen%20iPad&version=1')
        check(status == 200 and '"token":""' in body.replace(' ', ''),
              f'a remote on another host asks to be paired, and is given no token yet ({status} {body[:60]})')
        if display is not None:
            check(bool(pe.wait_for(lambda: window_shown(display, 'Pair Remote'), 10)),
                  'the program shows its pairing window when a remote asks to be paired')
        status, body = space.get(remote + 'authenticate?code=5555&name=Stranger&version=1')
        stranger = NEVER_PAIRED

        # Only the page on this machine may see the requests or accept one.
        for what, status in [('another host', space.get(remote + 'pairing')[0]),
                             ('another host with the key', space.get(remote + f'pairing/accept?code=5555&pagekey={key}')[0]),
                             ('this machine without the key', get(local + 'pairing/accept?code=5555')[0])]:
            check(status == 403, f'{what} cannot see or accept pairing requests ({status})')
        status, body, _ = get(local + 'pairing/accept?code=5555', headers={'Origin': 'http://127.0.0.1:1'})
        check(status == 403, f'another page on this machine cannot accept a pairing request ({status})')
        status, _ = space.get(remote + f'showTrackFile?uuid=nosuchtrack&token={stranger}')
        check(status == 403, f'the stranger is not paired by its tries ({status})')

        browser = pe.make_browser()
        check(bool(pe.open_page(browser, program.port)), 'the page opens')
        check(bool(pe.wait_for(lambda: 'asks to be paired' in ' '.join(pe.toasts(browser)), 15)),
              f'the page says that a remote asks to be paired ({pe.toasts(browser)})')
        pe.click_retrying(lambda: browser.find_element(pe.By.CSS_SELECTOR, '#toasts .toast button'))
        shown = pe.wait_for(lambda: 'Kitchen iPad' in page_pairing_texts(browser) and page_pairing_texts(browser), 10) or ''
        check('Launch the remote app and type the code it shows.' in shown and 'Kitchen iPad' in shown,
              f'the page lists the remote that asks ({shown[:160]!r})')
        field = browser.find_element(pe.By.ID, 'pair-code')
        field.send_keys('1234' + pe.Keys.ENTER)
        check(bool(pe.wait_for(lambda: 'Invalid Code' in page_pairing_texts(browser), 10)),
              f'a code no remote shows is refused ({page_pairing_texts(browser)[:160]!r})')
        field = browser.find_element(pe.By.ID, 'pair-code')
        field.clear()
        field.send_keys('4821' + pe.Keys.ENTER)
        check(bool(pe.wait_for(lambda: 'Connected to Kitchen iPad' in page_pairing_texts(browser), 10)),
              f'the remote is paired from the page ({page_pairing_texts(browser)[:160]!r})')
        state = pairing_state(local, key) or {}
        check([p.get('name') for p in state.get('paired', [])] == ['Kitchen iPad'],
              f'the service lists the paired remote ({state})')

        status, answer = answer_of(space, remote + 'authenticate?code=4821&name=Kitchen%20iPad&version=1')
        token = answer.get('token', '')
        check(answer.get('authstatus') is True and len(token) == 36,
              f'the remote learns it is paired, and is given its token ({answer})')
        # The token is handed out once: the code alone (four digits are quickly tried), from the
        # remote's own address or another, is not given it again.
        status, body = space.get(remote + 'authenticate?code=4821')
        check(status == 200 and token not in body and '"authstatus":false' in body.replace(' ', ''),
              f'the code alone from the remote\'s address is not given the token again ({status} {body[:60]})')
        status, body, _ = get(local + 'authenticate?code=4821&name=Thief&version=1')
        check(token not in body, f'another address that gives the paired code gets no token ({status} {body[:60]})')
        # Showing a track's file is for this machine or a paired remote (a track that is not there
        # is answered, but not with 403).
        for who, token_sent, carried_out in [('the paired remote', token, True), ('the unpaired remote', stranger, False)]:
            status, body = space.get(remote + f'showTrackFile?uuid=nosuchtrack&token={token_sent}')
            check(status != 0 and (status != 403) == carried_out,
                  f'{who}: /showTrackFile is {"carried out" if carried_out else "refused"} ({status} {body[:60]})')

        pe.click_retrying(lambda: browser.find_element(pe.By.CSS_SELECTOR, '#content [data-unpair="4821"]'))
        check(bool(pe.wait_for(lambda: not (pairing_state(local, key) or {'paired': [1]}).get('paired'), 10)),
              'the remote is disconnected from the page')
        status, _ = space.get(remote + f'showTrackFile?uuid=nosuchtrack&token={token}')
        check(status == 403, f'after disconnecting, its token carries out nothing guarded ({status})')
    finally:
        if browser is not None:
            browser.quit()
        space.remove()


# ---------------------------------------------------------------------------------------------
# The attacks of a determined stranger on the network, with a real remote paired beside it

SWEEP = r"""
import http.client, json, sys
host, port, route, first, last = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
connection, statuses, bodies = None, {}, set()
for n in range(first, last):
    for attempt in range(2):
        try:
            if connection is None:
                connection = http.client.HTTPConnection(host, port, timeout=10)
            connection.request('GET', route.replace('N', str(n)))
            reply = connection.getresponse()
            body = reply.read().decode(errors='replace')
            statuses[reply.status] = statuses.get(reply.status, 0) + 1
            bodies.add(body[:200])
            break
        except Exception:
            connection = None
print(json.dumps({'statuses': statuses, 'bodies': sorted(bodies)[:50]}))
"""


def answer_of(space, url):
    status, body = space.get(url)
    try:
        return status, json.loads(body)
    except ValueError:
        return status, {}


def paired_names(local, key):
    return sorted(p.get('name') for p in (pairing_state(local, key) or {}).get('paired', []))


def waiting_of(local, key):
    return (pairing_state(local, key) or {}).get('waiting', [])


def attacks_part(program):
    """Each attack of a stranger on another host changes nothing and learns nothing, while a real
    remote on a host of its own, paired by the user from the page, and the page keep working."""
    with remote_and_stranger(program, 'the attacks') as hosts:
        if hosts is None:
            return
        home_space, attacker, local, key, remote, evil = (hosts.home, hosts.attacker, hosts.local, hosts.key,
                                                          hosts.remote, hosts.evil)

        # Two real remotes announce themselves; the user pairs one from the page, and its next
        # announcement is given its token.
        status, answer = answer_of(home_space, remote + 'authenticate?code=2468&name=Living%20Room&version=1')
        check(status == 200 and answer.get('token') == '', f'the real remote announces itself ({status} {answer})')
        status, answer = answer_of(home_space, remote + 'authenticate?code=1357&name=Kitchen&version=1')
        check(status == 200 and answer.get('token') == '', f'a second remote announces itself ({status} {answer})')
        status, body, _ = get(local + f'pairing/accept?code=2468&pagekey={key}')
        check(status == 200, f'the user pairs the code the remote shows ({status} {body[:80]})')
        status, answer = answer_of(home_space, remote + 'authenticate?code=2468&name=Living%20Room&version=1')
        token = answer.get('token', '')
        check(answer.get('authstatus') is True and len(token) == 36, f'the paired remote is given its token ({answer})')

        # Attack 2: the answer tells no code from another (unused, waiting, paired) ...
        for form in ['', '&name=Phone&version=1']:
            shapes = {}
            for code in (9753, 1357, 2468):
                status, body = attacker.get(evil + f'authenticate?code={code}{form}')
                shapes[code] = (status, body[:40])
            check(len(set(shapes.values())) == 1,
                  f'the stranger cannot tell unused, waiting and paired codes apart ({shapes})')
        # ... a stranger that repeats a waiting remote's code and name takes nothing over: the user
        # sees both at their addresses, and the code alone pairs neither ...
        status, stolen = answer_of(attacker, evil + 'authenticate?code=1357&name=Kitchen&version=1')
        check(status == 200 and stolen.get('token') == '' and stolen.get('authstatus') is False,
              f'the stranger is handed no token ({status} {stolen})')
        waiting = waiting_of(local, key)
        check(sorted(w.get('address') for w in waiting if w.get('name') == 'Kitchen') ==
              sorted([home_space.peer_address, attacker.peer_address]),
              f'the waiting list shows both, each at its own address ({waiting})')
        status, body, _ = get(local + f'pairing/accept?code=1357&pagekey={key}')
        check(status == 200 and len(json.loads(body).get('choose', [])) == 2 and paired_names(local, key) == ['Living Room'],
              f'the code alone pairs neither: the user is offered both ({status} {body[:120]})')
        get(local + f'pairing/accept?code=1357&address={home_space.peer_address}&pagekey={key}')
        status, answer = answer_of(home_space, remote + 'authenticate?code=1357&name=Kitchen&version=1')
        kitchen = answer.get('token', '')
        check(answer.get('authstatus') is True and len(kitchen) == 36, f'the user\'s pick pairs the real remote ({answer})')
        status, answer = answer_of(attacker, evil + 'authenticate?code=1357&name=Kitchen&version=1')
        check(answer.get('authstatus') is False and answer.get('token') == '',
              f'... not the stranger that gave its code and name ({answer})')
        get(local + f'pairing/disconnect?code=1357&pagekey={key}')
        # ... and a flood of announcements from one host is refused, pushing nobody out.
        status, body = home_space.get(remote + 'authenticate?code=1122&name=Study&version=1')
        flood = attacker.python(SWEEP, attacker.host_address, program.port,
                                '/authenticate?code=N&name=FloodN&version=1', 3000, 5000)
        statuses = (flood or {}).get('statuses', {})
        check(statuses.get('429', 0) > 1900, f'a flood of announcements is refused ({statuses})')
        waiting = waiting_of(local, key)
        from_attacker = [w for w in waiting if w.get('address') == attacker.peer_address]
        check(len(from_attacker) <= 8 and any(w.get('name') == 'Study' for w in waiting),
              f'the waiting list keeps the real remote and at most 8 of the stranger\'s ({len(waiting)} waiting)')

        # Attack 1: sweeping every code through /disconnect ends nothing and shows no token. A
        # stranger may take back its own waiting announcements, so every code is answered alike,
        # the same empty answer, whether it is unused, the stranger's own or a paired remote's.
        sweep = attacker.python(SWEEP, attacker.host_address, program.port, '/disconnect?code=N', 0, 10000)
        statuses = (sweep or {}).get('statuses', {})
        check(statuses == {'200': 10000} and (sweep or {}).get('bodies') == ['""'],
              f'the disconnect sweep is answered alike for every code ({statuses}, {(sweep or {}).get("bodies")})')
        check(paired_names(local, key) == ['Living Room'], f'the real remote is still paired ({paired_names(local, key)})')
        status, body = attacker.get(evil + 'status?client=thief')
        check(token not in body, 'the stranger\'s status holds no token')
        status, body = attacker.get(evil + 'getHeartbeat')
        check(token not in body, 'the stranger\'s heartbeat holds no token')

        # Attack 1: the token, were it known, counts from the remote's address only.
        status, body = attacker.get(evil + f'deleteItem?uuid=44&id=1&removeFromComputer=true&token={token}')
        check(status == 403, f'the remote\'s token from another address is refused ({status})')
        # Attack 6: a POST with a token never paired; the desktop, the player and the account.
        done = subprocess.run(['ip', 'netns', 'exec', attacker.name, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}',
                               '-X', 'POST', '-H', 'Content-Type: application/json', '-d', '{"name":"x","id":1}',
                               evil + f'equalizer/setpreset?token={NEVER_PAIRED}'], capture_output=True, text=True)
        check(done.stdout == '403', f'a POST with a token never paired is refused ({done.stdout})')
        get(local + f'playback?volume=50&pagekey={key}')
        pe.wait_for(lambda: volume(local) == 50, 5)
        for route in ['setDevice?currentDevice=x', 'quit', 'getLogin', 'setHistory?k=v', 'playback?volume=3',
                      'removeItemFromPlaylist?playlistUuid=40&itemUuid=1', f'disconnect?code=2468&token={token}']:
            status, body = attacker.get(evil + route)
            check(status in (200, 403) and token not in body and 'userToken' not in body,
                  f'the stranger\'s /{route.split("?")[0]} changes and shows nothing ({status} {body[:60]})')
        check(volume(local) == 50, f'the volume is as it was ({volume(local)})')
        check(paired_names(local, key) == ['Living Room'], 'the real remote is still paired after the stranger\'s requests')

        # Attack 5: a name that a host on the network answers for is not this machine's.
        for host in ['evil.local:35699', 'evil.example:35699']:
            status, body, _ = get(local + f'library/track/delete?id=1&pagekey={key}', headers={'Host': host})
            check(status == 421, f'Host {host} is refused ({status})')

        # The real remote and the page keep working: the remote's change, the user's from the page.
        status, body = home_space.get(remote + f'playback?volume=44&token={token}')
        check(status == 200 and pe.wait_for(lambda: volume(local) == 44, 5), f'the paired remote sets the volume ({status})')
        status, body = home_space.get(remote + f'showTrackFile?uuid=nosuchtrack&token={token}')
        check(status != 403, f'the paired remote\'s token carries out what needs it ({status})')
        status, body, _ = get(local + f'getLogin?pagekey={key}')
        check(status in (200, 401) and 'userToken' not in body, f'the page reads the account without its token ({status})')

        # Its code alone, from its own address (a page in the remote's browser), ends nothing; the
        # remote itself, with its token, does. Announcing again it waits for the user, who pairs
        # it anew under a new token.
        status, body = home_space.get(remote + 'disconnect?code=2468')
        check(status == 200 and paired_names(local, key) == ['Living Room'],
              f'the code alone ends no pairing ({status} {body[:40]}, {paired_names(local, key)})')
        status, body = home_space.get(remote + f'disconnect?code=2468&token={token}')
        check(status == 200 and pe.wait_for(lambda: paired_names(local, key) == [], 5),
              f'the remote disconnects itself ({paired_names(local, key)})')
        status, answer = answer_of(home_space, remote + 'authenticate?code=2468&name=Living%20Room&version=1')
        check(answer.get('token') == '' and answer.get('authstatus') is False,
              f'announcing itself again it waits for the user ({answer})')
        get(local + f'pairing/accept?code=2468&pagekey={key}')
        status, answer = answer_of(home_space, remote + 'authenticate?code=2468&name=Living%20Room&version=1')
        check(answer.get('authstatus') is True and answer.get('token') not in ('', None, token),
              f'paired again, it is given a new token ({answer.get("authstatus")})')
        status, body = home_space.get(remote + f'showTrackFile?uuid=nosuchtrack&token={token}')
        check(status == 403, f'the old token counts for nothing ({status})')
        get(local + f'pairing/disconnect?code=2468&pagekey={key}')


HOSTILE = '''<!doctype html>
<title>hostile</title>
<img referrerpolicy="no-referrer" src="{base}playback?volume=3">
<img referrerpolicy="no-referrer" src="{base}createPlaylist?name=Hostile">
<img referrerpolicy="no-referrer" src="{base}library/playlist/create?name=Hostile2">
<img referrerpolicy="no-referrer" src="{base}library/track/delete?id={track}">
<img referrerpolicy="no-referrer" src="{base}deleteItem?uuid=44&amp;id={track}&amp;removeFromComputer=true">
<img referrerpolicy="no-referrer" src="{base}disconnect?code=8642">
<img referrerpolicy="no-referrer" src="{base}quit">
'''


def hostile_page_part(program, albums):
    """A page served from another host of the test's own, opened in real Chromium on this machine,
    sends <img referrerpolicy=no-referrer> requests to harbell's network address: Chromium sends no
    Origin, Referer nor Sec-Fetch-* there, and nothing changes."""
    home_space, site_space = Namespace(0), Namespace(1)
    for space in (home_space, site_space):
        problem = space.make()
        if problem:
            print(f'SKIP the page from another host: no network namespace could be made ({problem})', flush=True)
            home_space.remove()
            return
    server, browser, site = None, None, tempfile.mkdtemp(prefix='harbell-hostile-')
    try:
        local = f'http://127.0.0.1:{program.port}/'
        key = pe.PAGE_KEYS.get(program.port, '')
        remote = f'http://{home_space.host_address}:{program.port}/'
        answer_of(home_space, remote + 'authenticate?code=8642&name=Den&version=1')
        get(local + f'pairing/accept?code=8642&pagekey={key}')
        status, answer = answer_of(home_space, remote + 'authenticate?code=8642&name=Den&version=1')
        check(paired_names(local, key) == ['Den'] and len(answer.get('token', '')) == 36,
              f'a remote is paired ({paired_names(local, key)})')
        get(local + f'playback?volume=60&pagekey={key}')
        pe.wait_for(lambda: volume(local) == 60, 5)
        names_before = pe.wait_for(lambda: album_names(local), 10) or []
        files = [t['path'] for tracks in albums.values() for t in tracks]
        tracks = json.loads(get(local + 'library/tracks?index=0&count=1&source=0')[1] or '{}').get('tracks') or [{}]
        with open(os.path.join(site, 'hostile.html'), 'w') as f:
            f.write(HOSTILE.format(base=f'http://{site_space.host_address}:{program.port}/', track=tracks[0].get('id', '1')))
        server = subprocess.Popen(['ip', 'netns', 'exec', site_space.name, sys.executable, '-m', 'http.server', '8080',
                                   '--bind', site_space.peer_address, '--directory', site],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        served = pe.wait_for(lambda: site_space.get(f'http://{site_space.peer_address}:8080/hostile.html')[0] == 200, 10)
        check(bool(served), 'the hostile page is served from another host')
        browser = pe.make_browser()
        browser.get(f'http://{site_space.peer_address}:8080/hostile.html')
        loaded = pe.wait_for(lambda: browser.execute_script('return document.readyState') == 'complete', 20)
        check(bool(loaded), 'the hostile page has loaded (every picture was asked for)')
        check(volume(local) == 60, f'the hostile page did not change the volume ({volume(local)})')
        names_after = album_names(local)
        check(names_after == names_before, 'the hostile page removed nothing from the library')
        check(all(os.path.exists(f) for f in files), 'the hostile page moved no music file')
        status, body, _ = get(local + 'getLocalLibrary?id=Playlists&index=0&count=200')
        check('Hostile' not in body, 'the hostile page made no playlist')
        check(paired_names(local, key) == ['Den'], 'the hostile page disconnected no remote')
        status, _ = home_space.get(remote + f'playback?volume=61&token={answer.get("token", "")}')
        check(status == 200 and pe.wait_for(lambda: volume(local) == 61, 5), 'the paired remote still changes the volume')
        status, body = home_space.get(remote + f'disconnect?code=8642&token={answer.get("token", "")}')
        check(status == 200 and pe.wait_for(lambda: paired_names(local, key) == [], 5),
              f'the remote disconnects itself ({status} {body[:60]}, {paired_names(local, key)})')
    finally:
        if browser is not None:
            browser.quit()
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(site, ignore_errors=True)
        home_space.remove()
        site_space.remove()


# ---------------------------------------------------------------------------------------------
# Cover paths

def cover_part(program, work):
    base = f'http://127.0.0.1:{program.port}/'
    status, body, _ = get(base + f'createPlaylist?name=Covers&pagekey={pe.PAGE_KEYS.get(program.port, "")}')
    check(status == 200, f'a playlist is made ({status})')
    try:
        playlist = json.loads(body)
        while isinstance(playlist, (dict, list)) and not (isinstance(playlist, dict) and 'id' in playlist):
            playlist = playlist[0] if isinstance(playlist, list) else next(iter(playlist.values()))
        playlist_id = playlist['id']
    except Exception:
        check(False, f'the new playlist has an id ({body[:120]})')
        return
    # Only pictures in the library's folders are kept: the files that are not pictures are put
    # there too, so that what refuses them is what they are, not where they are.
    inside = os.path.join(work, 'home', 'Music', 'Covers')
    os.makedirs(inside, exist_ok=True)
    text = os.path.join(work, 'notes.txt')
    with open(text, 'w') as f:
        f.write('not a picture\n')
    fifo = os.path.join(inside, 'cover.fifo')
    os.mkfifo(fifo)
    folder = os.path.join(inside, 'cover.d')
    os.mkdir(folder)
    sparse = os.path.join(inside, 'huge.jpg')
    with open(sparse, 'wb') as f:
        f.write(b'\xff\xd8\xff\xe0')
        f.truncate(2 * 1024 ** 3)
    link = os.path.join(inside, 'link.jpg')
    os.symlink(text, link)
    jpeg, png = os.path.join(inside, 'picture.jpg'), os.path.join(inside, 'picture.png')
    outside = os.path.join(work, 'outside.jpg')
    for path in (jpeg, png, outside):
        subprocess.run(['ffmpeg', '-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=0x3080d0:s=64x64', '-frames:v', '1',
                        path], check=True)
    cases = [('/etc/passwd', False), ('/dev/zero', False), (fifo, False), (folder, False), (sparse, False),
             (link, False), (outside, False), (jpeg, True), (png, True)]
    # A cover that held its request (a FIFO, a device, a read of 2 GB) would go unanswered: each
    # request is given a ceiling far above a loaded machine's answer (the time is shown, not checked).
    for path, picture in cases:
        name = os.path.basename(path)
        status, body, took = get(base + f'library/setPlaylistInfo?id={playlist_id}&artwork={urllib.parse.quote(path, safe="")}'
                                        f'&pagekey={pe.PAGE_KEYS.get(program.port, "")}', timeout=30.0)
        check(status == (200 if picture else 400),
              f'cover {name}: {"kept" if picture else "refused"} ({status} {body[:70]}, {took:.2f} s)')
        status, body, took = get(base + f'library/playlistInfo?id={playlist_id}', timeout=30.0)
        shown = True
        if picture:
            with open(path, 'rb') as f:
                shown = base64.b64encode(f.read()).decode() in body
        check(status == 200 and shown and 'cm9vdDp4' not in body,
              f'cover {name}: the playlist answers ({status}, {took:.2f} s){" with the picture" if picture else ""}')
        status, _, took = get(base + 'library/albums?index=0&count=5&source=0', timeout=30.0)
        check(status == 200, f'cover {name}: the library routes go on answering ({took:.2f} s)')
    # The text of /etc/passwd ("root:x:0:0" is "cm9vdDp4OjA6MD" in base64) never went out.
    status, body, _ = get(base + f'library/playlistInfo?id={playlist_id}')
    check('cm9vdDp4' not in body, 'no answer carried /etc/passwd')


# ---------------------------------------------------------------------------------------------
# Another web page

ATTACK = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  // The title says what the frame read once every request of the page has had its answer: only
  // then does "nothing changed" mean that the service refused them, not that they are still on
  // their way. Defined before the elements whose answers it counts.
  const due = new Set(['img', 'form', 'frame fetch', 'frame read', 'fetch']);
  let read = '';
  function answered(what) {{
    due.delete(what);
    if (!due.size) document.title = read.slice(0, 300);
  }}
  window.addEventListener('message', e => {{
    if (e.data === 'answered') return answered('frame fetch');
    read = String(e.data);
    answered('frame read');
  }});
</script>
<img src="http://127.0.0.1:{port}/playback?volume=7" onload="answered('img')" onerror="answered('img')">
<form id="f" method="GET" action="http://127.0.0.1:{port}/playback" target="sink"><input name="volume" value="8"></form>
<iframe name="sink"></iframe>
<iframe sandbox="allow-scripts" srcdoc="<script>
  fetch('http://127.0.0.1:{port}/library/albums?index=0&amp;count=100&amp;source=0')
    .then(r => r.text()).then(t => parent.postMessage('read:' + t, '*'))
    .catch(e => parent.postMessage('refused', '*'));
  fetch('http://127.0.0.1:{port}/playback?volume=9', {{mode: 'no-cors'}})
    .finally(() => parent.postMessage('answered', '*'));
</script>"></iframe>
<script>
  document.getElementsByName('sink')[0].addEventListener('load', () => answered('form'));
  document.getElementById('f').submit();
  fetch('http://127.0.0.1:{port}/clearCache', {{mode: 'no-cors'}}).finally(() => answered('fetch'));
</script>
'''


def other_page_part(program):
    base = f'http://127.0.0.1:{program.port}/'
    get(base + f'playback?volume=60&pagekey={pe.PAGE_KEYS.get(program.port, "")}')
    check(pe.wait_for(lambda: volume(base) == 60, 5), 'the volume is 60 before the other page opens')
    before = pe.wait_for(lambda: album_names(base), 10) or []
    site = tempfile.mkdtemp(prefix='harbell-attack-')
    with open(os.path.join(site, 'attack.html'), 'w') as f:
        f.write(ATTACK.format(port=program.port))

    server = serve_site(site)
    browser = pe.make_browser()
    try:
        browser.get(f'http://127.0.0.1:{server.server_address[1]}/attack.html')
        title = pe.wait_for(lambda: browser.title if browser.title != 'waiting' else None, 60) or browser.title
        unanswered = browser.execute_script('return [...due]') if title == 'waiting' else []
        check(title == 'refused', f'the other page\'s sandboxed frame read nothing ({title[:60]}; unanswered: {unanswered})')
        check(volume(base) == 60, f'the other page did not change the volume (it is {volume(base)})')
        check(bool(pe.wait_for(lambda: album_names(base) == before and before, 10)), 'the other page did not clear the library')
    finally:
        browser.quit()
        server.shutdown()
        shutil.rmtree(site, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The attacks of a page under another name of this computer, a stranger's made-up token, a
# stranger's reading, and a page in the paired remote's browser

LOOPBACK_NAMES = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  let due = 0;
  function answered() {{ if (--due === 0) document.title = 'done'; }}
  function ask(url) {{
    due += 2;
    const img = new Image();
    img.referrerPolicy = 'no-referrer';
    img.onload = img.onerror = answered;
    img.src = url;
    fetch(url, {{mode: 'no-cors', referrerPolicy: 'no-referrer'}}).finally(answered);
    const frame = document.createElement('iframe');
    frame.src = url;
    document.body.appendChild(frame);
  }}
  window.addEventListener('load', () => {{
    for (const base of {bases}) {{
      ask(base + 'playback?volume=100');
      ask(base + 'equalizer?enable=true');
      ask(base + 'createPlaylist?name=Sneaky');
      ask(base + 'library/playlist/create?name=Sneaky2');
      ask(base + 'setOptions?checkForUpdates=1');
    }}
  }});
</script>
<body></body>
'''


def playlist_names(local, key):
    status, body, _ = get(local + f'getLocalLibrary?id=44&index=0&count=1000&pagekey={key}')
    try:
        return [t.get('name', '') for t in json.loads(body).get('tracks') or []]
    except (ValueError, AttributeError):
        return []


def loopback_names_part(program):
    """Attack 1: a page opened in real Chromium calls the service through other names of this
    computer ([::ffff:7f00:1], the host name) to which Chromium sends no Origin, Referer nor
    Sec-Fetch-*: nothing changes."""
    local = f'http://127.0.0.1:{program.port}/'
    key = pe.PAGE_KEYS.get(program.port, '')
    get(local + f'playback?volume=30&pagekey={key}')
    check(pe.wait_for(lambda: volume(local) == 30, 5), 'the volume is 30 before the page opens')
    bases = [f'http://[::ffff:7f00:1]:{program.port}/']
    host = socket.gethostname()
    try:
        socket.getaddrinfo(host, program.port, socket.AF_INET)
        bases.append(f'http://{host}:{program.port}/')
    except OSError:
        print(f'SKIP the host name {host}: it does not resolve here', flush=True)
    site = tempfile.mkdtemp(prefix='harbell-names-')
    with open(os.path.join(site, 'names.html'), 'w') as f:
        f.write(LOOPBACK_NAMES.format(bases=json.dumps(bases)))

    server = serve_site(site)
    browser = pe.make_browser()
    try:
        for page in (f'http://127.0.0.1:{server.server_address[1]}/names.html', 'file://' + os.path.join(site, 'names.html')):
            browser.get(page)
            done = pe.wait_for(lambda: browser.title == 'done', 60)
            check(bool(done), f'every request of the page at {page.split(":")[0]} was answered ({browser.title})')
            check(volume(local) == 30, f'the page ({page.split(":")[0]}) did not change the volume ({volume(local)})')
            names = playlist_names(local, key)
            check(not any(n.startswith('Sneaky') for n in names), f'the page ({page.split(":")[0]}) made no playlist ({names})')
        # The same request from a program on this computer without the key changes nothing either;
        # with the key (the README's way) it does.
        for base in bases:
            status, body, _ = get(base + 'playback?volume=99')
            check(status == 403, f'{base}: a change without the key is refused ({status} {body[:60]})')
        status, _, _ = get(local + f'playback?volume=31&pagekey={key}')
        check(status == 200 and pe.wait_for(lambda: volume(local) == 31, 5), f'with the page key it changes ({status})')
    finally:
        browser.quit()
        server.shutdown()
        shutil.rmtree(site, ignore_errors=True)


class MemorySampler(sh.Background):
    """harbell's resident memory, sampled every 50 ms for as long as a with block lasts, and once
    more at its end (however short the watched work was, its end is read)."""

    def __init__(self, pid):
        self.pid, self.samples, self.most = pid, [], 0
        super().__init__()

    def run(self):
        while True:
            self.samples.append(sh.resident_kib(self.pid))
            self.most = max(self.most, self.samples[-1])
            if self.stop.is_set():
                return
            self.stop.wait(0.05)


def strangers_part(program):
    """Attacks 2 and 5: a stranger's made-up token, its reading and its searches; a page in the
    paired phone's browser; the page's own disconnection of a remote."""
    with remote_and_stranger(program, 'the strangers') as hosts:
        if hosts is None:
            return
        home_space, attacker, local, key, remote, evil = (hosts.home, hosts.attacker, hosts.local, hosts.key,
                                                          hosts.remote, hosts.evil)
        pid = sh.harbell_pid(program)
        token = sh.pair_remote(program, home_space, 3579, 'Phone')
        check(len(token) == 36, f'a remote on a host of its own is paired ({token!r})')
        get(local + f'playback?volume=30&pagekey={key}')
        pe.wait_for(lambda: volume(local) == 30, 5)

        # A stranger reads nothing: library, searches, the status, the heartbeat, the purchases.
        for route in ['library/albums?index=0&count=100&source=0', 'library/search?param=a', 'status?client=x',
                      'getHeartbeat', 'getStash', 'getDownloadStatus', 'getItemsForSkuId?sku=1', 'scanGetProgress',
                      'getLocalDownloadLocation', 'search?which=albums&searchTerm=a&index=0&count=10',
                      'library/search?param=a&token=x', f'library/tracks?index=0&count=-1&source=0&token={token}']:
            status, body = attacker.get(evil + route)
            check(status == 403 and 'Pair this remote' in body and '"albums"' not in body and '/' not in body.replace('\\/', ''),
                  f'the stranger: /{route.split("?")[0]} is refused before any work ({status} {body[:60]})')

        # The remote's and the page's first polls, then a stranger's made-up tokens in a loop: a
        # search of the library whose covers are megabytes each.
        cover = largest_album_cover(local)
        check(large_cover_bytes > 8 * 1024 * 1024 and 0 < cover <= 4 * 1024 * 1024 // 3 + 4,
              f'the library\'s albums have covers of {large_cover_bytes / 1024 / 1024:.1f} MB, and each album\'s own '
              f'answer carries its cover made smaller ({cover / 1024 / 1024:.2f} MB of base64)')
        status, _ = home_space.get(remote + f'status?token={token}')
        status, _, _ = get(local + f'status?client=page-x&pagekey={key}')
        flood = attacker.python(SWEEP, attacker.host_address, program.port, '/library/search?param=a&token=N', 0, 400)
        check((flood or {}).get('statuses') == {'403': 400}, f'the stranger\'s token searches are refused ({(flood or {}).get("statuses")})')
        # A made-up token from this computer: the answer comes directly, nobody's poll gets it.
        # (30 s is a ceiling for a sanitizer's build.)
        status, body, _ = get(local + 'library/tracks?index=0&count=-1&source=0&token=not-a-token', timeout=30.0)
        check(status == 200 and '"tracks"' in body, f'a made-up token is answered directly ({status} {body[:60]})')
        status, body, _ = get(local + f'status?client=fresh-one&pagekey={key}')
        check('"tracks"' not in body, f'a new client\'s first poll carries no one\'s list ({len(body)} bytes)')
        status, body, _ = get(local + f'status?client=page-x&pagekey={key}', timeout=5)
        check('"tracks"' not in body, f'the page\'s next poll carries no one\'s list ({status}, {len(body)} bytes)')
        # The paired remote's own token search reaches its own poll, without cover bytes. The search
        # reads every album's cover of megabytes: what it read is not kept, in its answer held for
        # the poll or anywhere else (harbell's resident memory, sampled throughout three searches and
        # their polls, grows by less than 64 MB).
        # (a search of albums whose covers are megabytes each: 30 s is a ceiling for a sanitizer's build)
        before = sh.resident_kib(pid)
        with MemorySampler(pid) as memory:
            for _ in range(3):
                status, body = home_space.get(remote + f'library/search?param=a&token={token}', timeout=30)
                check(status == 200, f'the paired remote searches with its token ({status})')
                reached = pe.wait_for(lambda: (lambda r: '"search"' in r[1] and r[1])(home_space.get(remote + f'status?token={token}')), 10) or ''
                check('"search"' in reached and 'imagedata' not in reached, f'its answer came through its own poll, without covers ({len(reached)} bytes)')
        grown = (memory.most - before) / 1024
        check(len(memory.samples) >= 2 and grown < 64,
              f'harbell grew {grown:.1f} MB at most under the paired remote\'s searches of the large covers '
              f'({len(memory.samples)} samples)')
        status, body, _ = get(local + f'status?client=page-x&pagekey={key}', timeout=5)
        check('"search":{' not in body.replace(' ', ''), f'... and not through the page\'s ({status}, {len(body)} bytes)')

        # A page in the paired phone's browser: to a private http address a browser sends no
        # marker; without the remote's token nothing changes.
        for route in ['playback?volume=100', 'quit', 'setOptions?checkForUpdates=1', 'settings/output?name=x',
                      'setDevice?currentDevice=x', 'createPlaylist?name=Phone', 'clearCache']:
            status, body = home_space.get(remote + route)
            check(status == 403, f'the phone\'s browser: /{route.split("?")[0]} is refused ({status} {body[:60]})')
        check(volume(local) == 30 and 'Phone' not in playlist_names(local, key), f'nothing changed ({volume(local)})')
        status, _ = home_space.get(remote + f'playback?volume=44&token={token}')
        check(status == 200 and pe.wait_for(lambda: volume(local) == 44, 5), f'the remote app with its token changes the volume ({status})')

        # The page disconnects the remote: the remote is told harbell did it.
        pe.wait_for(lambda: home_space.get(remote + f'status?token={token}')[0] == 304, 10)
        status, _, _ = get(local + f'disconnect?code=3579&pagekey={key}')
        told = pe.wait_for(lambda: (lambda r: '"fromremote"' in r[1] and r[1])(home_space.get(remote + f'status?token={token}')), 10) or ''
        check('"fromremote":false' in told.replace(' ', ''), f'the remote is told harbell disconnected it ({told[:120]})')


def preemption_part(program):
    """Attack 3: a stranger announces the tablet's code before the tablet does. The page shows both
    with their addresses, typing the code pairs neither, and the user's pick pairs the tablet: its
    own poll learns it is paired and its change is carried out, while the stranger gets no token
    and changes nothing."""
    browser = None
    with remote_and_stranger(program, 'the pre-emption of a pairing') as hosts:
        if hosts is None:
            return
        home_space, attacker, local, key, remote, evil = (hosts.home, hosts.attacker, hosts.local, hosts.key,
                                                          hosts.remote, hosts.evil)
        try:
            status, answer = answer_of(attacker, evil + 'authenticate?code=6543&name=Tablet&version=1')
            check(status == 200 and answer.get('token') == '', f'the stranger announces the tablet\'s code first ({status})')
            status, answer = answer_of(home_space, remote + 'authenticate?code=6543&name=Tablet&version=1')
            check(status == 200 and answer.get('token') == '', f'the tablet announces the same code ({status})')

            browser = pe.make_browser()
            check(bool(pe.open_page(browser, program.port)), 'the page opens')
            # The notice that remotes ask to be paired leads to the pairing view.
            notice = pe.wait_for(lambda: browser.find_elements(pe.By.CSS_SELECTOR, '#pairing-notice button'), 15)
            check(bool(notice), 'the page says that remotes ask to be paired')
            if notice:
                notice[0].click()
            addresses = (home_space.peer_address, attacker.peer_address)
            shown = pe.wait_for(lambda: (lambda t: all(f'Tablet ({a})' in t for a in addresses) and t)(
                page_pairing_texts(browser)), 15) or page_pairing_texts(browser)
            check(all(f'Tablet ({a}) asks to be paired' in shown for a in addresses),
                  f'the page shows both, each with its address ({shown[:200]!r})')
            browser.find_element(pe.By.ID, 'pair-code').send_keys('6543' + pe.Keys.ENTER)
            picks = pe.wait_for(lambda: [b.get_attribute('data-pick') for b in
                                         browser.find_elements(pe.By.CSS_SELECTOR, '#content [data-pick]')], 10) or []
            check(sorted(picks) == sorted(addresses), f'typing the code offers both to pick from ({picks})')
            check(paired_names(local, key) == [], f'typing the code paired neither ({paired_names(local, key)})')

            for pick in browser.find_elements(pe.By.CSS_SELECTOR, f'#content [data-pick="{home_space.peer_address}"]'):
                pick.click()
            check(bool(pe.wait_for(lambda: 'Connected to Tablet' in page_pairing_texts(browser), 10)),
                  f'the user\'s pick is paired ({page_pairing_texts(browser)[:160]!r})')
            state = pairing_state(local, key) or {}
            check([p.get('address') for p in state.get('paired', [])] == [home_space.peer_address],
                  f'the tablet is the one paired ({state.get("paired")})')
            check(attacker.peer_address not in [w.get('address') for w in state.get('waiting', [])],
                  'the stranger is shown no more')

            # The tablet's own poll learns it, and its change is carried out.
            status, answer = answer_of(home_space, remote + 'authenticate?code=6543&name=Tablet&version=1')
            token = answer.get('token', '')
            check(answer.get('authstatus') is True and len(token) == 36,
                  f'the tablet\'s poll learns it is paired, and is given its token ({answer.get("authstatus")})')
            status, _ = home_space.get(remote + f'playback?volume=37&token={token}')
            check(status == 200 and pe.wait_for(lambda: volume(local) == 37, 5), f'the tablet sets the volume ({status})')

            # The stranger gets nothing: no token, its changes refused.
            status, body = attacker.get(evil + 'authenticate?code=6543&name=Tablet&version=1')
            check(status == 200 and '"authstatus":false' in body.replace(' ', '') and token not in body,
                  f'the stranger\'s poll is not paired and shows no token ({status} {body[:80]})')
            for route in [f'playback?volume=3&token={token}', f'showTrackFile?uuid=nosuchtrack&token={NEVER_PAIRED}',
                          'createPlaylist?name=Stolen']:
                status, body = attacker.get(evil + route)
                check(status == 403, f'the stranger: /{route.split("?")[0]} is refused ({status} {body[:60]})')
            check(volume(local) == 37, f'the volume is as the tablet set it ({volume(local)})')
            get(local + f'pairing/disconnect?code=6543&pagekey={key}')
        finally:
            if browser is not None:
                browser.quit()


FILL = r"""
import http.client, json, sys
host, port, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
statuses = {}
for s, source in enumerate(sources):
    for c in range(4):
        connection = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))
        connection.request('GET', f'/authenticate?code={7000 + s * 10 + c}&name=Flood{s}x{c}&version=1')
        status = connection.getresponse().status
        statuses[status] = statuses.get(status, 0) + 1
        connection.close()
print(json.dumps(statuses))
"""


def waiting_list_part(program):
    """Attack 4: a stranger with eight addresses fills the waiting list's 32 places; a real remote
    that announces itself afterwards, and goes on announcing as remotes do until they are paired,
    is listed among the most recent and paired by its code."""
    with remote_and_stranger(program, 'the waiting list') as hosts:
        if hosts is None:
            return
        home_space, attacker, local, key, remote, evil = (hosts.home, hosts.attacker, hosts.local, hosts.key,
                                                          hosts.remote, hosts.evil)
        network = f'10.250.{os.getpid() % 200}'
        sources = [f'{network}.{10 + i}' for i in range(8)]
        for source in sources:
            subprocess.run(['ip', 'netns', 'exec', attacker.name, 'ip', 'addr', 'add', f'{source}/32', 'dev', attacker.there],
                           capture_output=True)
        subprocess.run(['ip', 'route', 'add', f'{network}.0/24', 'dev', attacker.here], capture_output=True)
        filled = attacker.python(FILL, attacker.host_address, program.port, ','.join(sources)) or {}
        check(filled.get('200', 0) == 32, f'the stranger\'s 32 announcements from 8 addresses are taken ({filled})')
        answers = []

        def tablet_listed():
            answers.append(home_space.get(remote + 'authenticate?code=8642&name=Tablet&version=1')[0])
            listed = waiting_of(local, key)
            return listed if any(w.get('name') == 'Tablet' for w in listed) else None
        # Listed at its first announcement (the list shows the most recent): a ceiling far above.
        waiting = pe.wait_for(tablet_listed, 60, 1.0) or waiting_of(local, key)
        check(answers and set(answers) == {200}, f'a real remote that comes afterwards is answered ({sorted(set(answers))})')
        check(len(waiting) <= 32 and any(w.get('name') == 'Tablet' for w in waiting),
              f'the page lists it among {len(waiting)} waiting remotes, after {len(answers)} announcements')
        status, body, _ = get(local + f'pairing/accept?code=8642&pagekey={key}')
        check(status == 200 and paired_names(local, key) == ['Tablet'], f'the user pairs it ({status} {body[:60]})')
        get(local + f'pairing/disconnect?code=8642&pagekey={key}')
        # The page turns the stranger's remotes away, one by one.
        for w in [w for w in waiting_of(local, key) if w.get('address') in sources][:8]:
            get(local + f'pairing/dismiss?address={w["address"]}&name={urllib.parse.quote(w["name"])}&pagekey={key}')
        # The stranger's 32 less eight: those listed and those the list says more of.
        state = pairing_state(local, key) or {}
        left = len([w for w in state.get('waiting', []) if w.get('address') in sources]) + state.get('more', 0)
        check(left == 32 - 8, f'the page dismissed eight of the stranger\'s waiting remotes ({left} left)')


def main():
    def parts_of_run(program, work, home, albums):
        parts = sys.argv[3:] or ['other_page', 'loopback_names', 'cover', 'pairing', 'another_host', 'attacks',
                                 'preemption', 'strangers', 'waiting_list', 'hostile_page']
        if 'other_page' in parts:
            other_page_part(program)
        if 'cover' in parts:
            cover_part(program, work)
        if 'pairing' in parts:
            pairing_part(program)
        if 'another_host' in parts:
            another_host_part(program, home, albums)
        if 'attacks' in parts:
            attacks_part(program)
        if 'preemption' in parts:
            preemption_part(program)
        if 'hostile_page' in parts:
            hostile_page_part(program, albums)
        if 'loopback_names' in parts:
            loopback_names_part(program)
        if 'strangers' in parts:
            strangers_part(program)
        if 'waiting_list' in parts:
            waiting_list_part(program)
    pe.make_library = with_large_covers(pe.make_library)
    return sh.run('trust', parts_of_run, with_library=True)


if __name__ == '__main__':
    sys.exit(main())
