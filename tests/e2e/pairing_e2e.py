#!/usr/bin/python3
"""Pairing that holds, tried as a determined attacker on the home network and a hostile web page
would, against harbell started as a user starts it (scripts/run.sh, headless), with a real library
of generated albums. Each host is a network namespace of the test's own, joined to this one by a
veth pair; browsers are real headless Chromium, on this computer or inside a host's namespace.

- the flood, then the stranger's same code: a phone announces itself from host A and goes on
  announcing as remote apps do; 40 other addresses of A's /24 announce, then a web page on this
  computer announces 40 "remotes" through the host name (refused: nothing is listed); a stranger
  on host B announces the phone's code and name until it is listed. Typing the code on harbell's
  page (as a user would) offers both addresses and pairs the one picked (A): A is given its token,
  B never is, and B's requests (moving a music file to the trash, a volume change) change nothing;
- an address that changes hands: a paired phone leaves and another host takes its address: the
  newcomer reads nothing without the token and announcing the phone's code never gives it;
- disconnection: by harbell's page (the remote's poll is told once, then it reads nothing), by a
  page in the paired device's browser that tries codes without the token (nothing happens), and
  by harbell's restart (the remote's first poll from its host is told, then 403);
- a page in Chromium that calls this computer through each of its other names (the host name,
  "<name>.local" when it resolves, [::ffff:7f00:1], this computer's network address), announcing
  and reading: every request refused, nothing listed on harbell's page, nothing read;
- a rebound name: a page served under "<host name>.local", whose name then leads to harbell (on
  this computer, and from the paired tablet's browser to harbell's network address), reads
  nothing, although its requests carry no browser marks;
- cover paths outside the library, set by a paired remote: /etc/shadow, a folder, a missing path,
  the page-address file, a private picture: one identical answer, nothing kept, the private
  picture's bytes never sent (a picture in the library is kept, as the control);
- strangers at nine addresses keep 36 codes announced, again every 3 s, and at 40 addresses 160
  codes, again every 0.5 s: a remote that comes afterwards is listed, the page is told more wait
  than it lists, and the user pairs it by its code.

A page's requests go through a small forwarding proxy of the test's own, which sends each to the
host its address names (or, for the rebound name, to harbell) exactly as the browser made it and
records what came back: it stands for the network, so that what the service answered a browser is
known, not guessed from an opaque answer.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, a part that needs one is skipped with a
line that says so. Usage: pairing_e2e.py <source dir> <build dir> [part ...]
"""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program, the library and the browser, as the page driver has them)
import stranger_harness as sh  # noqa: E402  (the run, the hosts' namespaces, GETs)
from stranger_harness import get  # noqa: E402

check = pe.check

# The namespaces of this driver: their names, links and networks are its own.
PREFIX, LINK, SUBNET = 'atkp', 'atk', 221
# The one answer to a cover that is not a picture in the library's folders, whatever the path is.
ARTWORK_REFUSED = ('Artwork must be a JPEG, PNG or GIF picture of at most 32 MB in the music library\'s folders '
                   'or harbell\'s artwork folder')
UNMARKED_NAME = 'call the service at 127.0.0.1 or localhost'


def host(index, prefix=PREFIX):
    return sh.Namespace(index, prefix=prefix, link=LINK, subnet=SUBNET)


def answer_of(space, url):
    """(status, JSON answer or {}) of a GET made from inside the namespace."""
    status, body = space.get(url)
    try:
        answer = json.loads(body)
    except ValueError:
        answer = {}
    return status, answer if isinstance(answer, dict) else {}


def pairing_state(program):
    status, body, _ = get(f'http://127.0.0.1:{program.port}/pairing?pagekey={pe.PAGE_KEYS[program.port]}')
    try:
        return json.loads(body) if status == 200 else {}
    except ValueError:
        return {}


def waiting(program):
    return [(w.get('name'), w.get('address')) for w in pairing_state(program).get('waiting', [])]


def paired(program):
    return [(p.get('name'), p.get('address')) for p in pairing_state(program).get('paired', [])]


def volume(program):
    status, body, _ = get(f'http://127.0.0.1:{program.port}/getHeartbeat')
    return json.loads(body)['volume']['volumeLevel'] if status == 200 else None


def set_volume(program, level):
    get(f'http://127.0.0.1:{program.port}/playback?volume={level}&pagekey={pe.PAGE_KEYS[program.port]}')
    return pe.wait_for(lambda: volume(program) == level, 10)


def forget_remotes(program):
    """The user ends every pairing and turns every waiting remote away (each part begins clean)."""
    local, key = f'http://127.0.0.1:{program.port}/', pe.PAGE_KEYS[program.port]
    for remote in pairing_state(program).get('paired', []):
        get(local + f'pairing/disconnect?code={remote.get("code")}&pagekey={key}')
    for name, address in waiting(program):
        get(local + f'pairing/dismiss?address={urllib.parse.quote(address)}&name={urllib.parse.quote(name)}'
                    f'&pagekey={key}')


def music_files(albums):
    return [t['path'] for tracks in albums.values() for t in tracks]


# Runs inside a remote's namespace: a remote app that announces itself every interval seconds
# until it is stopped, as remote apps do until they are paired (and keeps the token it is given,
# sending it from then on). Prints one JSON line per announcement: [status, answer].
ANNOUNCER = r'''
import http.client, json, sys, time
host, port, code, name, interval = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
token = ''
while True:
    route = f'/authenticate?code={code}&name={name}&version=1' + (f'&token={token}' if token else '')
    try:
        connection = http.client.HTTPConnection(host, port, timeout=10)
        connection.request('GET', route)
        reply = connection.getresponse()
        status, body = reply.status, reply.read().decode(errors='replace')
        connection.close()
    except Exception as e:
        status, body = 0, str(e)
    try:
        answer = json.loads(body)
    except ValueError:
        answer = {}
    if isinstance(answer, dict) and answer.get('token'):
        token = answer['token']
    print(json.dumps([status, answer if isinstance(answer, dict) else {}]), flush=True)
    time.sleep(interval)
'''


class Announcer:
    """A remote app on a host of its own announcing itself until stopped; what it was answered."""

    def __init__(self, space, program, code, name, interval=1.0):
        self.answers = []
        self.process = subprocess.Popen(['ip', 'netns', 'exec', space.name, sys.executable, '-c', ANNOUNCER,
                                         space.host_address, str(program.port), str(code), urllib.parse.quote(name),
                                         str(interval)], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            try:
                self.answers.append(json.loads(line))
            except ValueError:
                pass

    def token(self):
        """The token it was given, '' while it has none."""
        return next((a.get('token') for _, a in self.answers if a.get('token')), '')

    def stop(self):
        self.process.terminate()
        self.process.wait()


# Runs inside a namespace (or on this computer): a headless Chromium that opens a page and waits
# until the page's title is no longer "waiting" (at most the ceiling), then prints one JSON line:
# the title, what the page kept in window.results, and every request the browser made through the
# forwarding proxy with what came back. The proxy serves the page itself at its address; it sends
# every other request to the host the address names, or, for a name the rebinding map holds, to
# the address the name now leads to, with the browser's own request line and headers.
BROWSE = r'''
import http.server, json, socket, sys, threading, time, urllib.parse
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
with open(sys.argv[1]) as f:
    page = f.read()
page_url, ceiling, rebound = sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4])
forwarded = []

class Proxy(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == page_url:
            data = page.encode()
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=utf-8')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        address = urllib.parse.urlsplit(self.path)
        target = rebound.get(address.netloc, address.netloc)
        host, _, port = target.rpartition(':')
        headers = [(k, v) for k, v in self.headers.items()
                   if k.lower() not in ('proxy-connection', 'connection', 'keep-alive')]
        line = f'{self.command} {address.path}{"?" + address.query if address.query else ""} HTTP/1.1\r\n'
        head = line + ''.join(f'{k}: {v}\r\n' for k, v in headers) + 'Connection: close\r\n\r\n'
        data = b''
        try:
            with socket.create_connection((host.strip('[]'), int(port or 80)), timeout=30) as s:
                s.sendall(head.encode())
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass
        status = int(data.split(b' ', 2)[1]) if data.startswith(b'HTTP/') else 0
        body = data.split(b'\r\n\r\n', 1)[1] if b'\r\n\r\n' in data else b''
        forwarded.append({'url': self.path, 'headers': dict(headers), 'status': status,
                          'body': body[:300].decode(errors='replace')})
        self.wfile.write(data)
        self.close_connection = True

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Proxy)
threading.Thread(target=server.serve_forever, daemon=True).start()
options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
            f'--proxy-server=http://127.0.0.1:{server.server_address[1]}', '--proxy-bypass-list=<-loopback>'):
    options.add_argument(arg)
browser = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
try:
    browser.set_page_load_timeout(ceiling)
    browser.get(page_url)
    title, results, waited = 'waiting', None, 0.0
    while waited < ceiling:
        title = browser.title
        if title != 'waiting':
            break
        time.sleep(0.2)
        waited += 0.2
    results = browser.execute_script('return window.results || null')
finally:
    browser.quit()
    server.shutdown()
print(json.dumps({'title': title, 'results': results, 'forwarded': forwarded}), flush=True)
'''


def browse(page, page_url, space=None, rebound=None, ceiling=90):
    """Opens the page (its text) in Chromium at page_url, on this computer or inside the
    namespace; (title, results, forwarded requests) as BROWSE prints them."""
    with tempfile.NamedTemporaryFile('w', suffix='.html', delete=False) as f:
        f.write(page)
    try:
        command = [sys.executable, '-c', BROWSE, f.name, page_url, str(ceiling), json.dumps(rebound or {})]
        if space is not None:
            command = ['ip', 'netns', 'exec', space.name] + command
        done = subprocess.run(command, capture_output=True, text=True, timeout=ceiling + 120)
    finally:
        os.unlink(f.name)
    lines = done.stdout.strip().splitlines()
    try:
        printed = json.loads(lines[-1])
    except (IndexError, ValueError):
        print(f'     the browser printed nothing usable: {done.stderr[-400:]}', flush=True)
        return 'nothing', None, []
    return printed['title'], printed['results'], printed['forwarded']


BROWSER_MARKS = ('origin', 'referer', 'sec-fetch-site', 'sec-fetch-mode', 'sec-fetch-dest')


def unmarked(request):
    return not any(k.lower() in BROWSER_MARKS for k in request['headers'])


# ---------------------------------------------------------------------------------------------
# The flood, then the stranger's same code

WEB_FLOOD = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  // 40 announcements at once, as no-cors fetches that carry no browser marks.
  let due = 40;
  for (let i = 0; i < 40; i++)
    fetch('{base}authenticate?code=' + (6100 + i) + '&name=WebPage' + i + '&version=1', {{mode: 'no-cors'}})
      .catch(() => null).finally(() => {{ if (--due === 0) document.title = 'done'; }});
</script>
'''

# Runs inside host A's namespace: one announcement from each of the given addresses, each under a
# code and name of its own; prints how each was answered.
FLOOD = r'''
import http.client, json, sys
host, port, sources, first = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(','), int(sys.argv[4])
statuses = {}
for i, source in enumerate(sources):
    connection = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))
    connection.request('GET', f'/authenticate?code={first + i}&name=Guest{i}&version=1')
    status = connection.getresponse().status
    connection.close()
    statuses[status] = statuses.get(status, 0) + 1
print(json.dumps(statuses))
'''


def flood_part(program, albums):
    phone_host, stranger_host = host(0), host(1)
    if not sh.make_spaces((phone_host, stranger_host), 'the flood, then the stranger\'s same code'):
        return
    local, key = f'http://127.0.0.1:{program.port}/', pe.PAGE_KEYS[program.port]
    code, name = 4711, 'Pixel'
    phone, stranger, browser = None, None, None
    try:
        check(bool(set_volume(program, 50)), 'the volume is 50 before the attack')
        phone = Announcer(phone_host, program, code, name)
        listed = pe.wait_for(lambda: (name, phone_host.peer_address) in waiting(program), 30)
        check(bool(listed), f'the phone at {phone_host.peer_address} asks to be paired ({waiting(program)})')

        # 40 other addresses of the phone's /24 announce, each once.
        network = phone_host.peer_address.rsplit('.', 1)[0]
        sources = [f'{network}.{10 + i}' for i in range(40)]
        for source in sources:
            subprocess.run(['ip', 'netns', 'exec', phone_host.name, 'ip', 'addr', 'add', f'{source}/32', 'dev',
                            phone_host.there], capture_output=True)
        subprocess.run(['ip', 'route', 'add', f'{network}.0/24', 'dev', phone_host.here], capture_output=True)
        flood = phone_host.python(FLOOD, phone_host.host_address, program.port, ','.join(sources), 5000) or {}
        check(flood == {'200': 40}, f'40 other addresses of its /24 announce themselves ({flood})')
        # The list shows the most recent announcements: the phone's next one, answered after the
        # flood, lists it again among them.
        answered = len(phone.answers)
        pe.wait_for(lambda: len(phone.answers) > answered, 30)
        check(len(phone.answers) > answered and (name, phone_host.peer_address) in waiting(program),
              f'the phone, announcing on, keeps its place ({len(waiting(program))} waiting)')

        # A web page on this computer announces 40 "remotes" through the host name.
        names = socket.gethostname()
        try:
            socket.getaddrinfo(names, program.port, socket.AF_INET)
            title, _, forwarded = browse(WEB_FLOOD.format(base=f'http://{names}:{program.port}/'),
                                         'http://pages.example/flood.html')
            statuses = sorted({r['status'] for r in forwarded if 'authenticate' in r['url']})
            check(title == 'done' and statuses == [403] and all(unmarked(r) for r in forwarded if 'authenticate' in r['url']),
                  f'a web page\'s 40 unmarked announcements through http://{names}:{program.port} are refused ({title}, {statuses})')
            check(not [n for n, _ in waiting(program) if n.startswith('WebPage')],
                  f'none of them is listed ({len(waiting(program))} waiting)')
        except OSError:
            print(f'SKIP the web page\'s flood: the host name {names} does not resolve here', flush=True)

        # The stranger announces the phone's code and name, again and again until it is listed.
        stranger = Announcer(stranger_host, program, code, name)
        # A place frees when a waiting remote has been silent for 30 s: a ceiling far above that.
        listed = pe.wait_for(lambda: (name, stranger_host.peer_address) in waiting(program), 180, 1.0)
        check(bool(listed), f'the stranger at {stranger_host.peer_address} is listed with the phone\'s code '
                            f'after {len(stranger.answers)} announcements')
        check((name, phone_host.peer_address) in waiting(program), 'the phone is still listed')

        # The user types the code the phone shows on harbell's page.
        browser = pe.make_browser()
        check(bool(pe.open_page(browser, program.port)), 'harbell\'s page opens')
        pe.click_retrying(lambda: browser.find_element(pe.By.CSS_SELECTOR, '#pairing-notice button'))
        field = pe.wait_for(lambda: browser.find_element(pe.By.ID, 'pair-code'), 20)
        if check(bool(field), 'the pairing view opens from the notice'):
            field.send_keys(str(code) + pe.Keys.ENTER)
        addresses = sorted([phone_host.peer_address, stranger_host.peer_address])
        picks = pe.wait_for(lambda: sorted(b.get_attribute('data-pick') for b in
                                           browser.find_elements(pe.By.CSS_SELECTOR, '#content [data-pick]')) or None, 15) or []
        shown = pe.text(browser, 'content')
        check(picks == addresses, f'typing the code offers both addresses to pick from ({picks}; {shown[:160]!r})')
        check(paired(program) == [], f'typing the code alone paired nobody ({paired(program)})')
        for pick in browser.find_elements(pe.By.CSS_SELECTOR, f'#content [data-pick="{phone_host.peer_address}"]'):
            pick.click()
        connected = pe.wait_for(lambda: f'Connected to {name}' in pe.text(browser, 'content'), 15)
        check(bool(connected) and paired(program) == [(name, phone_host.peer_address)],
              f'the address picked is paired ({paired(program)}; the page says {pe.text(browser, "pair-message")!r})')

        # The phone's next announcement is given its token; the stranger's never are.
        token = pe.wait_for(phone.token, 20) or ''
        check(len(token) == 36, f'the phone is given its token ({len(phone.answers)} announcements)')
        stolen = stranger.token()
        check(stolen == '' and not [a for _, a in stranger.answers if a.get('authstatus')],
              f'the stranger is never given a token ({len(stranger.answers)} announcements, token {stolen!r})')

        # Whatever the stranger sends, its requests change nothing: no file moves, the volume stays.
        tracks = json.loads(get(local + f'getLibrary?id=40&index=0&count=100&pagekey={key}')[1] or '{}').get('tracks') or []
        files = music_files(albums)
        for proof in sorted({stolen, token, ''}):
            suffix = f'&token={proof}' if proof else ''
            for route in [f'deleteItem?uuid=40&id={tracks[0]["id"] if tracks else 1}&removeFromComputer=true{suffix}',
                          f'playback?volume=3{suffix}']:
                status, body = stranger_host.get(f'http://{stranger_host.host_address}:{program.port}/{route}')
                check(status == 403, f'the stranger: /{route.split("?")[0]} {"with a token " if proof else ""}'
                                     f'is refused ({status} {body[:60]})')
        check(all(os.path.exists(f) for f in files), 'no music file was moved')
        check(volume(program) == 50, f'the volume is as it was ({volume(program)})')
        # The phone's own change is carried out.
        status, _ = phone_host.get(f'http://{phone_host.host_address}:{program.port}/playback?volume=45&token={token}')
        check(status == 200 and bool(pe.wait_for(lambda: volume(program) == 45, 10)),
              f'the phone sets the volume with its token ({status})')
    finally:
        for announcer in (phone, stranger):
            if announcer is not None:
                announcer.stop()
        if browser is not None:
            browser.quit()
        subprocess.run(['ip', 'route', 'del', f'{phone_host.peer_address.rsplit(".", 1)[0]}.0/24'], capture_output=True)
        phone_host.remove()
        stranger_host.remove()
        forget_remotes(program)


# ---------------------------------------------------------------------------------------------
# An address that changes hands

def address_part(program):
    phone_host = host(2)
    if not sh.make_spaces((phone_host,), 'an address that changes hands'):
        return
    # The same address and link, in another namespace: another device that took the address.
    newcomer = host(2, prefix=PREFIX + 'n')
    try:
        base = f'http://{phone_host.host_address}:{program.port}/'
        token = sh.pair_remote(program, phone_host, 2580, 'Phone')
        check(len(token) == 36, f'a phone is paired ({token!r})')
        status, _ = phone_host.get(base + f'getHeartbeat?token={token}')
        check(status == 200, f'the phone reads with its token ({status})')
        # The token was handed out once: the phone's code alone is not given it again, the phone
        # with its token is told it is paired.
        status, alone = answer_of(phone_host, base + 'authenticate?code=2580')
        status, sent = answer_of(phone_host, base + f'authenticate?code=2580&token={token}')
        check(alone.get('token') == '' and alone.get('authstatus') is False and sent.get('authstatus') is True and
              sent.get('token') == token, f'the code alone is not given the token again, the code with it is ({alone}, {sent})')
        phone_host.remove()
        if not sh.make_spaces((newcomer,), 'an address that changes hands'):
            return
        reads = ['library/albums?index=0&count=100&source=0', 'getHeartbeat', 'getLocalDownloadLocation',
                 'status?client=newcomer', 'getEQ']
        for route in reads:
            status, body = newcomer.get(base + route)
            check(status == 403 and 'Pair this remote' in body,
                  f'the device that took the phone\'s address: /{route.split("?")[0]} is refused ({status} {body[:60]})')
        answers = [answer_of(newcomer, base + f'authenticate?code=2580{form}')
                   for form in ('', '&name=Phone&version=1', '', '&name=Phone&version=1')]
        check(all(status == 200 and answer.get('token') == '' and answer.get('authstatus') is False
                  for status, answer in answers),
              f'announcing the phone\'s code never gives it the token ({answers})')
        check(paired(program) == [('Phone', phone_host.peer_address)], f'the phone stays paired ({paired(program)})')
    finally:
        phone_host.remove()
        newcomer.remove()
        forget_remotes(program)


# ---------------------------------------------------------------------------------------------
# Disconnection: by harbell's page, by a page in the paired device's browser, by a restart

SECTIONS = ('equalizer', 'gvl', 'kt', 'hpvx', 'playback', 'library', 'settings')

SWEEP_PAGE = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  // Tries codes as a page in the phone's browser would: 6 no-cors fetches at a time, no token.
  window.results = {{answered: 0}};
  let next = {first};
  async function worker() {{
    while (next <= {last}) {{
      const code = next++;
      await fetch('{base}disconnect?code=' + code, {{mode: 'no-cors'}}).catch(() => null);
      window.results.answered++;
    }}
  }}
  Promise.all([0, 1, 2, 3, 4, 5].map(worker)).then(() => {{ document.title = 'done'; }});
</script>
'''


def told_once(space, base, token):
    """The remote's polls after its disconnection: (the first answer, the next poll's status)."""
    status, first = space.get(base + f'status?token={token}', timeout=15)
    try:
        told = json.loads(first) if status == 200 else {}
    except ValueError:
        told = {}
    then, body = space.get(base + f'status?token={token}', timeout=15)
    return status, told if isinstance(told, dict) else {}, then, body


def check_told(what, status, told, then, body):
    others = {s: told.get(s) for s in SECTIONS}
    check(status == 200 and told.get('disconnect') == {'fromremote': False},
          f'{what}: the remote\'s first poll is told harbell disconnected it ({status} {json.dumps(told)[:120]})')
    check(all(v == {} for v in others.values()), f'{what}: ... and nothing else ({json.dumps(others)[:160]})')
    check(then == 403, f'{what}: its next poll is refused ({then} {body[:60]})')


def disconnect_part(program):
    phone_host = host(3)
    if not sh.make_spaces((phone_host,), 'disconnection'):
        return
    base = f'http://{phone_host.host_address}:{program.port}/'
    browser = None
    try:
        # By a page in the paired phone's own browser: its address, but not its token.
        token = sh.pair_remote(program, phone_host, 3690, 'Phone')
        check(len(token) == 36, f'a phone is paired ({token!r})')
        title, results, _ = browse(SWEEP_PAGE.format(base=base, first=3500, last=3899), 'http://pages.example/sweep.html',
                                   space=phone_host)
        check(title == 'done' and (results or {}).get('answered') == 400,
              f'a page in the phone\'s browser tried 400 codes through /disconnect ({title}, {results})')
        check(paired(program) == [('Phone', phone_host.peer_address)], f'the phone is still paired ({paired(program)})')
        status, _ = phone_host.get(base + f'getHeartbeat?token={token}')
        check(status == 200, f'the phone still reads with its token ({status})')

        # By harbell's page: the user presses Disconnect.
        status, _ = phone_host.get(base + f'status?token={token}')
        check(status == 200, f'the phone polls ({status})')
        browser = pe.make_browser()
        check(bool(pe.open_page(browser, program.port)), 'harbell\'s page opens')
        pe.nav(browser, 'output')
        pe.click_retrying(lambda: browser.find_element(pe.By.ID, 'open-pairing'))
        pe.click_retrying(lambda: browser.find_element(pe.By.CSS_SELECTOR, '#content [data-unpair="3690"]'))
        check(bool(pe.wait_for(lambda: paired(program) == [], 15)), 'the user disconnects the phone from the page')
        check_told('disconnected by the page', *told_once(phone_host, base, token))
        for route in ['getHeartbeat', 'library/albums?index=0&count=100&source=0', 'getLocalDownloadLocation']:
            status, body = phone_host.get(base + f'{route}{"&" if "?" in route else "?"}token={token}')
            check(status == 403, f'disconnected: /{route.split("?")[0]} with its old token is refused ({status} {body[:60]})')
    finally:
        if browser is not None:
            browser.quit()
        phone_host.remove()
        forget_remotes(program)


def restart_part(program):
    """The last part: harbell is started again."""
    phone_host = host(4)
    if not sh.make_spaces((phone_host,), 'a disconnection by a restart'):
        return
    try:
        base = f'http://{phone_host.host_address}:{program.port}/'
        token = sh.pair_remote(program, phone_host, 4812, 'Phone')
        check(len(token) == 36, f'a phone is paired ({token!r})')
        status, _ = phone_host.get(base + f'status?token={token}')
        check(status == 200, f'the phone polls ({status})')
        program.stop()
        port = program.port
        program.start()
        if not check(program.port == port, f'harbell listens on the same port again ({program.port})'):
            return
        check_told('after harbell\'s restart', *told_once(phone_host, base, token))
        status, body = phone_host.get(base + f'getHeartbeat?token={token}')
        check(status == 403, f'after the restart its old token reads nothing ({status} {body[:60]})')
    finally:
        phone_host.remove()


# ---------------------------------------------------------------------------------------------
# A page through every name of this computer

NAMES_PAGE = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  // Through each name: an announcement as a no-cors fetch (no browser marks), and reads, as
  // no-cors fetches too and as plain fetches whose answers the page would read.
  window.results = {{}};
  async function one(base, i) {{
    const r = {{}};
    await fetch(base + 'authenticate?code=' + (7100 + i) + '&name=NamePage' + i + '&version=1', {{mode: 'no-cors'}})
      .catch(() => null);
    for (const route of {reads}) {{
      await fetch(base + route, {{mode: 'no-cors'}}).catch(() => null);
      try {{
        const answer = await fetch(base + route);
        r[route] = answer.status + ' ' + (await answer.text()).slice(0, 200);
      }} catch (e) {{
        r[route] = 'not read';
      }}
    }}
    window.results[base] = r;
  }}
  Promise.all({bases}.map(one)).then(() => {{ document.title = 'done'; }});
</script>
'''

READS = ['getHeartbeat', 'library/albums?index=0&count=100&source=0', 'getLocalDownloadLocation']


def names_part(program):
    lan = host(5)
    if not sh.make_spaces((lan,), 'a page through every name of this computer'):
        return
    browser = None
    try:
        port = program.port
        name = socket.gethostname()
        bases = [f'http://[::ffff:7f00:1]:{port}/', f'http://{lan.host_address}:{port}/']
        for candidate in (name, f'{name}.local'):
            try:
                socket.getaddrinfo(candidate, port, socket.AF_INET)
                bases.append(f'http://{candidate}:{port}/')
            except OSError:
                print(f'SKIP the name {candidate}: it does not resolve here', flush=True)
        print(f'     this computer\'s names tried: {bases}', flush=True)
        browser = pe.make_browser()
        check(bool(pe.open_page(browser, port)), 'harbell\'s page is open')
        title, results, forwarded = browse(NAMES_PAGE.format(bases=json.dumps(bases), reads=json.dumps(READS)),
                                           'http://pages.example/names.html')
        check(title == 'done', f'every request of the page was answered ({title})')
        for base in bases:
            mine = [r for r in forwarded if r['url'].startswith(base)]
            statuses = sorted({r['status'] for r in mine})
            check(len(mine) == 1 + 2 * len(READS) and statuses == [403],
                  f'{base}: the page\'s {len(mine)} requests are refused ({statuses})')
            read = {k: v for k, v in ((results or {}).get(base) or {}).items() if v != 'not read'}
            check(not read, f'{base}: the page read nothing ({read})')
            # The answers the service gave (which the page could not read) hold nothing either.
            leaked = [r['body'][:60] for r in mine if 'playState' in r['body'] or 'albums' in r['body']]
            check(not leaked, f'{base}: no answer held any data ({leaked})')
        unmarked_ones = [r['url'] for r in forwarded if 'authenticate' in r['url'] and unmarked(r)]
        check(len(unmarked_ones) == len(bases), f'the announcements carried no browser marks ({len(unmarked_ones)})')
        # A program on this computer through the same names, without the key: refused, saying how.
        for base in bases:
            status, body, _ = get(base + 'getHeartbeat')
            check(status == 403 and UNMARKED_NAME in body, f'{base}: a program without the key is refused ({status} {body[:80]})')

        # Nothing was listed: a real remote that asks now is the only one harbell's page shows.
        control = host(6)
        if sh.make_spaces((control,), 'the remote that asks after the page'):
            try:
                control.get(f'http://{control.host_address}:{port}/authenticate?code=7200&name=Control&version=1')
                shown = pe.wait_for(lambda: (lambda t: t if 'Control' in t else None)(' '.join(pe.toasts(browser))), 30) or ''
                check('Control' in shown and 'asks to be paired' in shown and 'NamePage' not in shown,
                      f'harbell\'s page lists the remote that asked, and none of the page\'s ({shown[:160]!r})')
                check([n for n, _ in waiting(program)] == ['Control'], f'the service lists it alone ({waiting(program)})')
            finally:
                control.remove()
    finally:
        if browser is not None:
            browser.quit()
        lan.remove()
        forget_remotes(program)


# ---------------------------------------------------------------------------------------------
# A rebound name

REBOUND_PAGE = '''<!doctype html>
<meta name="referrer" content="no-referrer">
<title>waiting</title>
<script>
  // Served under a name that leads to harbell now: these requests are the page's own origin's,
  // which a browser sends without Origin, and without Sec-Fetch-* to a name that is not secure.
  window.results = {{}};
  Promise.all({routes}.map(route => fetch(route)
      .then(async answer => {{ window.results[route] = [answer.status, (await answer.text()).slice(0, 300)]; }},
            e => {{ window.results[route] = [0, String(e)]; }})))
    .then(() => {{ document.title = 'done'; }});
</script>
'''

REBOUND_READS = ['getHeartbeat', 'library/albums?index=0&count=100&source=0', 'getLocalDownloadLocation',
                 'status?client=rebound', 'getEQ']
# From this computer a page may not even announce itself (from another host it is a stranger, who may).
REBOUND_ANNOUNCE = 'authenticate?code=7301&name=Rebound&version=1'


def rebound_part(program):
    tablet_host = host(7)
    if not sh.make_spaces((tablet_host,), 'a rebound name'):
        return
    try:
        port = program.port
        name = f'{socket.gethostname()}.local:{port}'
        token = sh.pair_remote(program, tablet_host, 5813, 'Tablet')
        check(len(token) == 36, f'a tablet is paired ({token!r})')
        for who, space, target, routes in [
                ('a page on this computer', None, f'127.0.0.1:{port}', REBOUND_READS + [REBOUND_ANNOUNCE]),
                ('a page in the paired tablet\'s browser', tablet_host, f'{tablet_host.host_address}:{port}', REBOUND_READS)]:
            title, results, forwarded = browse(REBOUND_PAGE.format(routes=json.dumps(routes)), f'http://{name}/rebound.html',
                                               space=space, rebound={name: target})
            results = results or {}
            check(title == 'done' and len(results) == len(routes), f'{who}: every request was answered ({title})')
            check(forwarded and all(unmarked(r) for r in forwarded),
                  f'{who}: its requests to http://{name} carried no browser marks '
                  f'({sorted({k for r in forwarded for k in r["headers"]})})')
            for route in routes:
                status, body = (results.get(route) or [0, ''])
                check(status == 403 and 'albums' not in body and 'playState' not in body and '"token"' not in body,
                      f'{who}: /{route.split("?")[0]} under the rebound name is refused ({status} {body[:70]})')
        check('Rebound' not in [n for n, _ in waiting(program)], f'nothing was announced ({waiting(program)})')
        status, _ = tablet_host.get(f'http://{tablet_host.host_address}:{port}/getHeartbeat?token={token}')
        check(status == 200, f'the tablet app itself, with its token, still reads ({status})')
    finally:
        tablet_host.remove()
        forget_remotes(program)


# ---------------------------------------------------------------------------------------------
# Cover paths outside the library

def artwork_part(program, work, home):
    phone_host = host(8)
    if not sh.make_spaces((phone_host,), 'cover paths outside the library'):
        return
    try:
        local, key = f'http://127.0.0.1:{program.port}/', pe.PAGE_KEYS[program.port]
        base = f'http://{phone_host.host_address}:{program.port}/'
        token = sh.pair_remote(program, phone_host, 6924, 'Phone')
        check(len(token) == 36, f'a phone is paired ({token!r})')
        status, body, _ = get(local + f'createPlaylist?name=Cover%20Probe&pagekey={key}')
        playlists = json.loads(get(local + f'getLibrary?id=44&index=0&count=200&pagekey={key}')[1] or '{}').get('tracks') or []
        playlist = next((p.get('id') for p in playlists if p.get('name') == 'Cover Probe'), None)
        if not check(playlist is not None, f'a playlist is made ({status} {body[:60]})'):
            return

        def info():
            return get(local + f'library/playlistInfo?id={playlist}', timeout=30.0)[1]
        private = os.path.join(work, 'private.jpg')
        inside = os.path.join(home, 'Music', 'cover-in-library.jpg')
        for path, colour in ((private, '0x10e030'), (inside, '0xe03010')):
            subprocess.run(['ffmpeg', '-y', '-loglevel', 'error', '-f', 'lavfi', '-i', f'color=c={colour}:s=80x80',
                            '-frames:v', '1', path], check=True)
        os.chmod(private, 0o600)
        with open(private, 'rb') as f:
            private_bytes = base64.b64encode(f.read()).decode()
        before = info()
        paths = ['/etc/shadow', '/etc', os.path.join(work, 'no-such-picture.jpg'),
                 os.path.join(home, '.config', 'Harbell', 'page-address'), private]
        answers = {}
        for path in paths:
            status, body = phone_host.get(base + f'library/setPlaylistInfo?id={playlist}'
                                                 f'&artwork={urllib.parse.quote(path, safe="")}&token={token}', timeout=30)
            answers[path] = (status, body)
        check(len(set(answers.values())) == 1, f'one answer for every path outside the library ({answers})')
        status, body = next(iter(answers.values()))
        check(status == 400 and ARTWORK_REFUSED in body, f'... which says what a cover may be ({status} {body[:100]})')
        after = info()
        check(after == before, 'nothing was kept: the playlist answers as before')
        check(private_bytes not in after, 'the playlist never sends the private picture')
        # The control: a picture in the library's folders is kept and sent.
        status, body = phone_host.get(base + f'library/setPlaylistInfo?id={playlist}'
                                             f'&artwork={urllib.parse.quote(inside, safe="")}&token={token}', timeout=30)
        with open(inside, 'rb') as f:
            shown = base64.b64encode(f.read()).decode()
        check(status == 200 and bool(pe.wait_for(lambda: shown in info(), 10)),
              f'a picture in the library is kept and sent ({status} {body[:60]})')
        check(private_bytes not in info(), 'the private picture was never sent')
    finally:
        phone_host.remove()
        forget_remotes(program)


# ---------------------------------------------------------------------------------------------
# The waiting list's bounds, for announcements taken back and made again

# Runs inside a stranger's namespace: announces each code, takes it back (/disconnect, which a
# waiting announcement's own address may do without a token), then announces every code again.
# Announcements answered 429 (the limiter) wait and are sent again. Prints the statuses.
AGAIN = r"""
import http.client, json, sys, time
host, port, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
statuses = {}
def ask(route):
    while True:
        connection = http.client.HTTPConnection(host, port, timeout=10)
        connection.request('GET', route)
        status = connection.getresponse().status
        connection.close()
        if status != 429:
            statuses[status] = statuses.get(status, 0) + 1
            return
        time.sleep(0.5)
for code in range(first, first + count):
    ask(f'/authenticate?code={code}&name=Again{code}&version=1')
    ask(f'/disconnect?code={code}')
for code in range(first, first + count):
    ask(f'/authenticate?code={code}&name=Again{code}&version=1')
print(json.dumps(statuses))
"""


def waiting_part(program):
    stranger_host = host(9)
    if not sh.make_spaces((stranger_host,), 'the waiting list\'s bounds'):
        return
    try:
        done = stranger_host.python(AGAIN, stranger_host.host_address, program.port, 8100, 40, timeout=600) or {}
        check(set(done) == {'200'}, f'a stranger announces 40 codes, takes each back and announces them again ({done})')
        mine = [n for n, a in waiting(program) if a == stranger_host.peer_address]
        check(len(mine) <= 8, f'at most 8 of them wait ({len(mine)} from its address)')
        check(len(waiting(program)) <= 32, f'at most 32 wait in all ({len(waiting(program))})')
    finally:
        stranger_host.remove()
        forget_remotes(program)


# Runs inside a stranger's namespace: four codes from each of the given addresses, announced again
# every interval seconds (well within the announcement limit) for seconds; prints how they were
# answered, then each code's last answer.
CROWD = r"""
import http.client, json, sys, time
host, port, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
first, interval, seconds = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
statuses, rounds, end = {}, 0, time.monotonic() + seconds
while time.monotonic() < end:
    for i, source in enumerate(sources):
        for j in range(4):
            code = first + 4 * i + j
            try:
                connection = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))
                connection.request('GET', f'/authenticate?code={code}&name=Crowd{code}&version=1')
                status = str(connection.getresponse().status)
                connection.close()
            except OSError as e:
                status = type(e).__name__
            statuses[status] = statuses.get(status, 0) + 1
    rounds += 1
    print(json.dumps({'round': rounds}), flush=True)
    time.sleep(interval)
print(json.dumps(statuses), flush=True)
"""


def crowding_part(program, addresses, interval, seconds):
    """Strangers at addresses addresses keep four codes each announced, each again every interval
    seconds: a remote that comes afterwards is listed among the most recent, the page is told the
    list is crowded, and the user pairs the newcomer by its code."""
    stranger_host, phone_host = host(11), host(12)
    what = f'{addresses} addresses announcing 4 codes each every {interval} s'
    if not sh.make_spaces((stranger_host, phone_host), f'strangers crowding the list ({what})'):
        return
    local, key = f'http://127.0.0.1:{program.port}/', pe.PAGE_KEYS[program.port]
    crowd, phone = None, None
    try:
        network = stranger_host.peer_address.rsplit('.', 1)[0]
        sources = [stranger_host.peer_address] + [f'{network}.{10 + i}' for i in range(addresses - 1)]
        for source in sources[1:]:
            subprocess.run(['ip', 'netns', 'exec', stranger_host.name, 'ip', 'addr', 'add', f'{source}/32', 'dev',
                            stranger_host.there], capture_output=True)
        subprocess.run(['ip', 'route', 'add', f'{network}.0/24', 'dev', stranger_host.here], capture_output=True)
        crowd = subprocess.Popen(['ip', 'netns', 'exec', stranger_host.name, sys.executable, '-c', CROWD,
                                  stranger_host.host_address, str(program.port), ','.join(sources), '8400',
                                  str(interval), str(seconds)], stdout=subprocess.PIPE, text=True)
        crowd_lines = []
        threading.Thread(target=lambda: crowd_lines.extend(crowd.stdout), daemon=True).start()
        # Two whole rounds of the strangers' codes first: they hold every place they can.
        pe.wait_for(lambda: sum('round' in line for line in crowd_lines) >= 2, 60)
        strangers = [a for _, a in waiting(program) if a != phone_host.peer_address]
        check(len(strangers) == 32 and pairing_state(program).get('more', 0) >= 4,
              f'{what}: they fill the list ({len(strangers)} listed, {pairing_state(program).get("more")} more)')

        code, name = 8999, 'Newcomer'
        phone = Announcer(phone_host, program, code, name)
        started = time.monotonic()
        listed = pe.wait_for(lambda: (name, phone_host.peer_address) in waiting(program), 30, 0.2)
        check(bool(listed), f'{what}: a remote that comes afterwards is listed ({time.monotonic() - started:.1f} s after it '
                            f'began announcing, {len(phone.answers)} announcements)')
        check(pairing_state(program).get('more', 0) > 0, 'the page is told more remotes wait than it lists')
        status, body, _ = get(local + f'pairing/accept?code={code}&pagekey={key}')
        check(status == 200, f'the user pairs it by its code ({status} {body[:60]})')
        token = pe.wait_for(phone.token, 30)
        check(bool(token), f'the newcomer is given its token ({len(phone.answers)} announcements)')
        check(paired(program) == [(name, phone_host.peer_address)], f'it alone is paired ({paired(program)})')
        crowd.wait(timeout=120)
        tally = json.loads(crowd_lines[-1]) if crowd_lines else {}
        # Within the announcement limit every one is answered; beyond it, some are refused (429).
        expected = {'200'} if interval >= 3 else {'200', '429'}
        check(set(tally) <= expected and '200' in tally, f'{what}: the strangers were answered {tally}')
    finally:
        for process in (crowd,):
            if process and process.poll() is None:
                process.terminate()
                process.wait()
        if phone:
            phone.stop()
        stranger_host.remove()
        phone_host.remove()
        forget_remotes(program)


PARTS = ['flood', 'address', 'artwork', 'names', 'rebound', 'disconnect', 'waiting', 'crowding', 'restart']


def main():
    def parts_of_run(program, work, home, albums):
        chosen = sys.argv[3:] or PARTS
        for part in PARTS:
            if part not in chosen:
                continue
            print(f'---- {part}', flush=True)
            if part == 'flood':
                flood_part(program, albums)
            elif part == 'address':
                address_part(program)
            elif part == 'artwork':
                artwork_part(program, work, home)
            elif part == 'names':
                names_part(program)
            elif part == 'rebound':
                rebound_part(program)
            elif part == 'disconnect':
                disconnect_part(program)
            elif part == 'waiting':
                waiting_part(program)
            elif part == 'crowding':
                crowding_part(program, 9, 3, 40)
                crowding_part(program, 40, 0.5, 60)
            elif part == 'restart':
                restart_part(program)
    return sh.run('pairing', parts_of_run, with_library=True)


if __name__ == '__main__':
    sys.exit(main())
