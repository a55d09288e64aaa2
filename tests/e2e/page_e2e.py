#!/usr/bin/python3
"""The program's page in a real headless Chromium against harbell started as a user starts it
(scripts/run.sh, no display, the virtual device capturing to a WAV file), in a temporary HOME
whose Music folder holds generated, tagged FLAC and WAV albums. Another harbell, with a HOME of
its own, runs beside it the whole time: the page must never take it for its own (it refuses the
page's key).

The driver clicks every control a user can reach and checks the effect on the page and, where it
matters, in the service's answers or in the capture. It uses the standard library and Selenium
only, so that the packages of scripts/setup.sh are all it needs.

Usage: page_e2e.py <source dir> <build dir>
Screenshots go to <build dir>/test-artifacts/e2e.
"""
import array
import http.server
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from xml.sax.saxutils import quoteattr

import numpy

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import (ElementClickInterceptedException, NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

SOURCE, BUILD = sys.argv[1], sys.argv[2]
ARTIFACTS = os.path.join(BUILD, 'test-artifacts', 'e2e')
RATE = 44100
FAILURES = []
SIZES = {'wide': (1400, 900), 'medium': (800, 600), 'phone': (420, 800),
         # what a browser window of 800x600 leaves the page
         'window': (800, 457)}
# The page under test: the build's copy; another folder can be named to run the same checks on
# an earlier page (to see which of them it fails).
PAGE_DIR = os.environ.get('HARBELL_PAGE_DIR') or os.path.join(BUILD, 'bin')


def check(condition, what):
    if condition:
        print('ok   ' + what, flush=True)
    else:
        print('FAIL ' + what, flush=True)
        FAILURES.append(what)
    return bool(condition)


def wait_for(predicate, timeout=20.0, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # the page may be redrawing the element asked for
            pass
        time.sleep(step)
    return None


# ---------------------------------------------------------------------------------------------
# Fixtures. Each track is a different tone so that the capture shows which track played. The
# first album's titles are out of title order ("Zephyr", "anchor", "Meridian" are tracks 1, 2, 3)
# so that an album played in title order is heard as such.

def tone(seconds, freq, amp):
    """Interleaved 16-bit stereo: the left channel at freq, the right at 1.5 freq and half level."""
    t = numpy.arange(int(seconds * RATE)) / RATE
    frames = numpy.empty((len(t), 2), dtype=numpy.int16)
    frames[:, 0] = numpy.round(amp * 32767 * numpy.sin(2 * math.pi * freq * t))
    frames[:, 1] = numpy.round(amp * 0.5 * 32767 * numpy.sin(2 * math.pi * freq * 1.5 * t))
    return array.array('h', frames.tobytes())


# A track the driver looks at or acts on while it plays (its title on the page, pause, next, volume,
# mute, seek, previous) lasts longer than all the ceilings of the waits from its start to that
# act, so that no outcome depends on how fast a loaded machine answers; the others are short.
ALBUMS = [
    # album, album artist, ext, compilation, [(title, artist, seconds, freq, disc, picture)]
    ('First Light', 'Aurora Field', 'flac', False,
     [('Zephyr', None, 15.0, 330.0, None, False), ('anchor', None, 1.5, 440.0, None, False),
      ('Meridian', None, 45.0, 550.0, None, False)]),
    ('Second Wind', 'Basalt Choir', 'wav', False, [('Second Wind 1', None, 100.0, 262.0, None, False),
                                                  ('Second Wind 2', None, 240.0, 392.0, None, False)]),
    ('Night Market', 'Various Artists', 'flac', True,
     [('Lantern', 'Cobalt Ray', 1.0, 600.0, None, True), ('Paper Moon', 'Dune Wells', 45.0, 660.0, None, False)]),
    ('Two Rivers', 'Cedar Vale', 'flac', False,
     [('Source', None, 1.0, 300.0, 1, False), ('Delta', None, 1.0, 310.0, 2, False),
      ('Ford', None, 1.0, 320.0, 1, False), ('Estuary', None, 1.0, 330.0, 2, False)]),
    # Removed from the library from the page (a track keeping its file, then the album to the trash).
    ('Spare Parts', 'Dune Wells', 'flac', False, [('Spare One', None, 0.5, 700.0, None, False),
                                                   ('Spare Two', None, 0.5, 720.0, None, False)]),
]
# Files in the music folder that a scan cannot add, and the words that say why.
NOT_ADDED = {'broken.flac': 'could not be read', 'short.mp3': 'cut short'}


def make_library(music, work):
    cover = os.path.join(work, 'cover.png')
    subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=0xd08030:s=96x96', '-frames:v', '1',
                    cover], check=True)
    albums = {}
    for album, album_artist, ext, compilation, tracks in ALBUMS:
        folder = os.path.join(music, album_artist, album)
        os.makedirs(folder)
        albums[album] = []
        numbers = {}
        for title, artist, seconds, freq, disc, picture in tracks:
            numbers[disc] = numbers.get(disc, 0) + 1
            number = numbers[disc]
            samples = tone(seconds, freq, 0.5)
            raw = os.path.join(folder, f'{title}.raw')
            with open(raw, 'wb') as f:
                f.write(samples.tobytes())
            # Plain file names: the disc, where there is one, is in the tags only.
            path = os.path.join(folder, f'{len(albums[album]) + 1:02d} {title}.{ext}')
            command = ['ffmpeg', '-loglevel', 'error', '-f', 's16le', '-ar', str(RATE), '-ac', '2', '-i', raw]
            if picture:
                command += ['-i', cover, '-map', '0', '-map', '1', '-c:v', 'png', '-disposition:v', 'attached_pic']
            command += ['-metadata', f'title={title}', '-metadata', f'artist={artist or album_artist}',
                        '-metadata', f'album={album}', '-metadata', f'track={number}']
            if compilation:
                command += ['-metadata', f'album_artist={album_artist}', '-metadata', 'compilation=1']
            if disc:
                command += ['-metadata', f'disc={disc}']
            subprocess.run(command + [path], check=True)
            os.remove(raw)
            albums[album].append({'title': title, 'samples': samples, 'path': path, 'disc': disc, 'number': number})
    # A FLAC file whose data is damaged, and an MP3 file cut short: its header announces 3 s, its
    # data holds about a tenth of a second.
    broken = os.path.join(music, 'Odds', 'broken.flac')
    os.makedirs(os.path.dirname(broken))
    with open(broken, 'wb') as f:
        f.write(b'fLaC' + bytes((i * 73 + 11) % 256 for i in range(4000)))
    raw = os.path.join(work, 'short.raw')
    with open(raw, 'wb') as f:
        f.write(tone(3.0, 500.0, 0.5).tobytes())
    whole = os.path.join(work, 'whole.mp3')
    subprocess.run(['lame', '--quiet', '-r', '-s', '44.1', '--bitwidth', '16', '-b', '128', raw, whole], check=True)
    with open(whole, 'rb') as f:
        head = f.read(3000)
    with open(os.path.join(music, 'Odds', 'short.mp3'), 'wb') as f:
        f.write(head)
    return albums


def capture_layout(path):
    """(offset of the sample data, bytes per frame, channels, typecode) of the capture (the virtual
    device writes 32-bit float WAV), or None while the file has no data chunk yet."""
    with open(path, 'rb') as f:
        head = f.read(4096)
    pos, fmt, channels = 12, None, 2
    while pos + 8 <= len(head):
        cid, size = head[pos:pos + 4], struct.unpack('<I', head[pos + 4:pos + 8])[0]
        if cid == b'fmt ':
            fmt, channels = struct.unpack('<HH', head[pos + 8:pos + 12])
        elif cid == b'data':
            return pos + 8, 4 * channels, channels, ('f' if fmt in (3, 0xFFFE) else 'i')
        pos += 8 + size + (size & 1)
    return None


def capture_frames(path):
    """Frames written to the capture so far (from its size: the file keeps growing while the
    device runs, and its header is only brought up to date when it is closed)."""
    if not os.path.exists(path):
        return 0
    layout = capture_layout(path)
    return 0 if layout is None else max(0, (os.path.getsize(path) - layout[0]) // layout[1])


def read_capture(path, start=0):
    """The capture from frame start on: (left, right) lists of floats."""
    layout = capture_layout(path) if os.path.exists(path) else None
    if layout is None:
        return [], []
    offset, frame_bytes, channels, code = layout
    with open(path, 'rb') as f:
        f.seek(offset + start * frame_bytes)
        body = f.read()
    body = body[:len(body) - len(body) % frame_bytes]
    values = array.array(code)
    values.frombytes(body)
    scale = 1.0 if code == 'f' else 1.0 / 2147483648.0
    return [v * scale for v in values[0::channels]], [v * scale for v in values[1::channels]]


def rms(channel):
    return math.sqrt(sum(v * v for v in channel) / len(channel)) if channel else 0.0


def next_frames(capture, n, limit=15):
    """The left channel of the next n frames the device writes to the capture (fewer when it
    stops writing for limit seconds)."""
    n0 = capture_frames(capture)
    wait_for(lambda: capture_frames(capture) >= n0 + n, limit, 0.05)
    return read_capture(capture, n0)[0][:n]


def capture_settles(capture, good, seconds=0.6, limit=15):
    """The first window of the capture (seconds long), within limit seconds, for which good holds,
    or the last one read: what the device played once a change asked for took effect, however
    long the player took."""
    end = time.time() + limit
    while True:
        part = next_frames(capture, int(seconds * RATE))
        if good(part) or time.time() > end:
            return part


def steady(part, pieces=6):
    """True when the window holds sound throughout at one level: no stretch of it is silent or
    much quieter (a track starting in it, or a change of level half-way)."""
    levels = [rms(part[i * len(part) // pieces:(i + 1) * len(part) // pieces]) for i in range(pieces)]
    return min(levels) > 0 and min(levels) >= 0.7 * max(levels)


def frequency(channel):
    """The tone's frequency from its rising zero crossings."""
    rising = [i for i in range(1, len(channel)) if channel[i - 1] < 0.0 <= channel[i]]
    if len(rising) < 2:
        return 0.0
    return (len(rising) - 1) * RATE / (rising[-1] - rising[0])


# ---------------------------------------------------------------------------------------------
# The purchases service, standing in on 127.0.0.1: the token and stash requests of its secure
# API, the download queue of a purchase, and the media files, sent slowly enough for a user to
# pause, resume and cancel a download.

class PurchasesService:
    STASH = {'Response': {'passes': [
        {'skuId': 4711, 'showTitle': 'Live at the Boathouse', 'artistName': 'Harbour Lights', 'format': 'FLAC 24/96',
         'venue': 'Boathouse', 'trackTitle': '', 'albumTitle': '', 'status': 1, 'canPlay': True},
        {'skuId': 4712, 'showTitle': 'Winter Session', 'artistName': 'Harbour Lights', 'format': 'FLAC 16/44',
         'venue': 'Studio B', 'trackTitle': '', 'albumTitle': '', 'status': 1, 'canPlay': True}]}}

    def __init__(self):
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                service.requests.append(self.path)
                path, _, query = self.path.partition('?')
                args = urllib.parse.parse_qs(query)
                if path.endswith('/secureApi.aspx'):
                    if args.get('method', [''])[0] == 'user.stash':
                        return self.send(json.dumps(service.STASH))
                    return self.send(json.dumps({'Response': {'tokenValue': 'PAGETOKEN', 'qzCustomerAuth': {'uid': '5'}}}))
                if path.endswith('/dlQueue.aspx'):
                    sku = args.get('mediaID', [''])[0].strip('|')
                    base = f'http://127.0.0.1:{service.port}/media/{sku}'
                    return self.send(json.dumps({'items': [
                        {'title': f'Set {sku} part 1', 'filename': f'{sku}-1.flac', 'url': f'{base}-1.flac'}]}))
                if path.startswith('/media/'):
                    # 256 KB a second for 64 MB: a download lasts longer than all the ceilings of
                    # the driver's waits before it cancels it, however slowly a loaded machine
                    # answers the pause and resume before.
                    size = 64 * 1024 * 1024
                    self.send_response(200)
                    self.send_header('Content-Type', 'application/octet-stream')
                    self.send_header('Content-Length', str(size))
                    self.end_headers()
                    chunk = bytes(range(256)) * 256
                    try:
                        for _ in range(size // len(chunk)):
                            self.wfile.write(chunk)
                            time.sleep(0.25)
                    except OSError:
                        pass
                    return None
                self.send_response(404)
                self.end_headers()
                return None

            def send(self, text):
                body = text.encode()
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def settings(self):
        base = f'http://127.0.0.1:{self.port}'
        return {'kTavoSecureApiBase': base + '/ld', 'kTavoDownloadBase': base, 'kServiceClientId': 'pageclient',
                'kServiceDeveloperKey': 'pagedeveloperkey00000000', 'kDownloadQueueSalt': 'pagesalt',
                'kLoginService': 'tavo', 'kFeatureDownloadEnabled': '1', 'kUserMaxDownloads': '2'}

    def stop(self):
        self.server.shutdown()


def write_settings(home, values):
    folder = os.path.join(home, '.config', 'Harbell')
    os.makedirs(folder, exist_ok=True)
    lines = ''.join(f'  <VALUE name={quoteattr(k)} val={quoteattr(v)}/>\n' for k, v in values.items())
    with open(os.path.join(folder, 'harbell.settings'), 'w') as f:
        f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n{lines}</PROPERTIES>\n')


# ---------------------------------------------------------------------------------------------
# The program

class Program:
    def __init__(self, home, capture):
        self.home, self.capture, self.proc, self.port = home, capture, None, None
        self.announced = ''  # the run command's line that says where the service listens

    def start(self):
        env = dict(os.environ)
        env.pop('DISPLAY', None)
        env.update({'HOME': self.home, 'XDG_CONFIG_HOME': os.path.join(self.home, '.config'),
                    'HARBELL_BUILD_DIR': BUILD, 'HARBELL_VIRTUAL_CAPTURE': self.capture,
                    'HARBELL_VIRTUAL_PACING': 'realtime', 'HARBELL_AUTO_ANSWER': 'ok',
                    'HARBELL_JOBS': env.get('HARBELL_JOBS', '3'),
                    # The virtual device's capture is what the drivers check: a sound card or a JACK
                    # server on the machine, or one the environment names, would be opened first.
                    'JACK_DEFAULT_SERVER': 'harbell-tests-no-server',
                    'ALSA_CONFIG_PATH': os.path.join(SOURCE, 'tests', 'sanitizers', 'no-sound-cards.conf')})
        self.log = open(os.path.join(self.home, f'run-{int(time.time())}.log'), 'w')
        self.proc = subprocess.Popen(['bash', os.path.join(SOURCE, 'scripts', 'run.sh')], env=env,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, start_new_session=True)
        self.port = None
        end = time.time() + 300
        for line in self.proc.stdout:
            self.log.write(line)
            found = re.search(r'REST service listening on http://127\.0\.0\.1:(\d+)/', line)
            if found:
                self.port = int(found.group(1))
                self.announced = line.strip()
                break
            if time.time() > end or 'no REST service' in line:
                break
        if not self.port:
            raise RuntimeError('harbell did not report its REST port')
        self.read_page_key()
        # The rest of the run command's output still goes to the log: a pipe nobody reads fills
        # up, and harbell's next write would then block whichever of its threads made it.
        threading.Thread(target=self.copy_output, args=(self.proc.stdout, self.log), daemon=True).start()
        return self.port

    def read_page_key(self):
        """The key the program gives its own page, from the page address it keeps for the user."""
        address = os.path.join(self.home, '.config', 'Harbell', 'page-address')

        def written():
            try:
                with open(address) as f:
                    query = urllib.parse.parse_qs(urllib.parse.urlparse(f.read().strip()).query)
            except OSError:
                return None
            return query if query.get('port') == [str(self.port)] else None
        query = wait_for(written, 60)
        if not query:
            raise RuntimeError('harbell did not write its page address')
        PAGE_KEYS[self.port] = query['pagekey'][0]

    @staticmethod
    def copy_output(stream, log):
        try:
            for line in stream:
                log.write(line)
        except (ValueError, OSError):
            pass  # the log was closed when the run ended

    def get(self, route):
        """A GET as the user's page sends it: with the page key (every change needs it)."""
        if 'pagekey=' not in route:
            route += ('&' if '?' in route else '?') + f'pagekey={PAGE_KEYS.get(self.port, "")}'
        with urllib.request.urlopen(f'http://127.0.0.1:{self.port}/{route}', timeout=10) as reply:
            text = reply.read().decode()
            return json.loads(text) if text else None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None


# ---------------------------------------------------------------------------------------------
# The browser

def make_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--window-size=1400,900', '--hide-scrollbars'):
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


CONSOLE = []
# The key of the page opened with a key that is not the program's: what that page meets is refused,
# and it says so in words; its refusals reach the console whenever the machine's pace has them
# arrive (after the words, too), so they are told apart by the key they carry, not by when.
WRONG_KEY = '0' * 32


def collect_console(browser):
    CONSOLE.extend(browser.get_log('browser'))


def set_size(browser, name):
    """Makes the page's viewport the named size (the window adds its frame, measured once)."""
    width, height = SIZES[name]
    browser.set_window_size(width, height)
    inner = browser.execute_script('return [window.innerWidth, window.innerHeight]')
    browser.set_window_size(width + (width - inner[0]), height + (height - inner[1]))
    wait_for(lambda: browser.execute_script('return [window.innerWidth, window.innerHeight]') == [width, height], 5)


def shot(browser, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    browser.save_screenshot(os.path.join(ARTIFACTS, f'{name}.png'))


PAGE_KEYS = {}


def page_url(port):
    return f"file://{os.path.join(PAGE_DIR, 'index.html')}?port={port}&pagekey={PAGE_KEYS.get(port, '')}"


def open_page(browser, port):
    browser.get(page_url(port))
    return wait_for(lambda: browser.find_element(By.TAG_NAME, 'body').get_attribute('data-ready') == '1', 30)


def nav(browser, view):
    click_retrying(lambda: browser.find_element(By.CSS_SELECTOR, f'#nav [data-view="{view}"]'))


# The readers below take the texts in one script: the page redraws a view whenever the status poll
# brings a change, and an element found first and read after would be gone by then.
def texts_of(browser, selector, inner=None):
    return browser.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map(e => {"
        " const t = arguments[1] ? e.querySelector(arguments[1]) : e; return t ? t.innerText.trim() : ''; })",
        selector, inner)


def card_names(browser):
    return texts_of(browser, '#content .card .card-title')


def fresh(read, tries=50):
    """What read() returns, read again when the view was redrawn between finding an element and
    reading it (the page redraws a view when the program's state arrives)."""
    for _ in range(tries - 1):
        try:
            return read()
        except StaleElementReferenceException:
            time.sleep(0.1)
    return read()


def text(browser, element_id):
    """The element's text; '' when the page has no such element (an earlier page may lack it)."""
    def read():
        found = browser.find_elements(By.ID, element_id)
        return found[0].text if found else ''
    return fresh(read)


def attr(browser, element_id, name):
    def read():
        found = browser.find_elements(By.ID, element_id)
        return found[0].get_attribute(name) if found else None
    return fresh(read)


def set_range(browser, element_id, value):
    browser.execute_script(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));", element_id, str(value))


def rows(browser):
    return texts_of(browser, '#content tr.track', 'td.title')


def listing(browser):
    """The rows of the view's track table as read: a heading's text, or a track's number and title."""
    return browser.execute_script(
        "return [...document.querySelectorAll('#content table.tracks tbody tr')].map(r =>"
        " r.classList.contains('track') ? r.querySelector('td.num').firstChild.textContent.trim() + ' '"
        " + r.querySelector('td.title').innerText.trim() : r.innerText.trim())")


def click_retrying(find, timeout=60):
    """Clicks what find() returns, looking it up again when the list was redrawn meanwhile. Only a
    click that surely did not reach the page is tried again (the element was redrawn, not there yet,
    or covered): after any other error (a busy browser's late answer, say) the click may have been
    delivered, and a second one would toggle a button back; the caller checks what it did. The
    timeout is a ceiling for an element that never comes: a list the page asks for when its view
    opens took more than 10 s under a sanitizer on two busy cores."""
    end = time.time() + timeout
    while True:
        element = None
        try:
            element = find()  # any failure here: nothing was clicked
            if element is not None:
                element.click()
                return True
        except (StaleElementReferenceException, NoSuchElementException, ElementClickInterceptedException):
            pass
        except Exception as e:
            if element is not None:
                print(f'     a click answered {type(e).__name__}; not repeated', flush=True)
                return True
        if time.time() >= end:
            print(f'     nothing to click was there within {timeout} s', flush=True)
            return None
        time.sleep(0.2)


# ---------------------------------------------------------------------------------------------
# Buttons that toggle or cycle from what the page shows: the driver acts on what the program says.
# It presses one only once the page shows the state the program reports (a heartbeat or a status
# reply between the page's last read and the click would otherwise turn the click into another
# command), and waits for the program to take the press before it goes on.

REPEAT_SHOWN = {0: 'off', 1: 'all', 2: 'off', 3: 'one'}


def wait_heartbeats(browser, n):
    """Waits until the page has had n more answers to its heartbeat (from its own record of requests)."""
    script = ("return performance.getEntriesByType('resource')"
              ".filter(e => e.name.includes('/getHeartbeat') && e.responseEnd > 0).length")
    browser.execute_script('performance.setResourceTimingBufferSize(100000)')  # room for the new ones
    seen = browser.execute_script(script)
    return wait_for(lambda: browser.execute_script(script) >= seen + n, 60, 0.3)


def program_mode(program):
    try:
        return (program.get('playback/getmode') or {}).get('playbackmode')
    except OSError:
        return None


def page_shows_mode(browser, mode):
    return (attr(browser, 'btn-repeat', 'data-mode') == REPEAT_SHOWN.get(mode)
            and attr(browser, 'btn-shuffle', 'data-on') == ('1' if mode == 0 else '0'))


def press_mode(browser, program, button):
    """Presses the repeat or shuffle button once the page shows the program's mode; returns the
    mode the program reports after it took the press (None when it never did)."""
    # Modes are numbers from 0: each look answers a one-element list, true whatever the mode.
    shown = wait_for(lambda: (lambda m: [m] if m is not None and page_shows_mode(browser, m) else None)(program_mode(program)), 20)
    if not shown:
        print(f'     the page never showed the program\'s mode ({program_mode(program)}) before {button}', flush=True)
        return None
    click_retrying(lambda: browser.find_element(By.ID, button))
    after = wait_for(lambda: (lambda m: [m] if m is not None and m != shown[0] else None)(program_mode(program)), 20)
    return after[0] if after else None


def program_playing(program):
    try:
        return ((program.get('getHeartbeat') or {}).get('playState') or {}).get('playState') == 2
    except OSError:
        return None


def press_pause(browser, program):
    """Pauses with the play button once the page and the program both show the track playing (the
    button toggles on what the page shows: pressed while the player is still taking a track, it
    would be a play); true once the program stopped playing."""
    if not wait_for(lambda: program_playing(program) and attr(browser, 'btn-play', 'data-state') == 'playing', 20):
        print('     the page and the program never both showed the track playing before pause', flush=True)
        return False
    click_retrying(lambda: browser.find_element(By.ID, 'btn-play'))
    return bool(wait_for(lambda: program_playing(program) is False, 20))


def open_card(browser, view, name):
    nav(browser, view)
    return click_retrying(lambda: [c for c in browser.find_elements(By.CSS_SELECTOR, '#content .card')
                                   if c.find_element(By.CSS_SELECTOR, '.card-title').text == name][0])


def wait_connected(browser, port):
    """Until the page says it is connected to the program on `port`: after a restart its retries come
    at a growing pause (up to 5 s), and the page answers the user only once it is back."""
    return wait_for(lambda: text(browser, 'connection').startswith(f'Connected · port {port}'), 60, 0.5)


def toasts(browser):
    return texts_of(browser, '#toasts .toast')


LAYOUT_SCRIPT = """
const W = window.innerWidth, H = window.innerHeight;
const visible = (e) => { const s = getComputedStyle(e); const r = e.getBoundingClientRect();
  return s.display !== 'none' && s.visibility !== 'hidden' && r.width > 0 && r.height > 0 && e.offsetParent !== null; };
const name = (e) => e.id ? '#' + e.id : (e.tagName.toLowerCase() + '.' + [...e.classList].join('.') + ' "' + (e.textContent || '').trim().slice(0, 20) + '"');
// The part of a control a user sees: inside the window and inside every box that clips what
// overflows it (a scrolled list shows part of a row at its edge), up to a box fixed to the window.
const seen = (e) => {
  const r = e.getBoundingClientRect();
  let l = Math.max(r.left, 0), t = Math.max(r.top, 0), rt = Math.min(r.right, W), b = Math.min(r.bottom, H);
  for (let a = e; a.parentElement && getComputedStyle(a).position !== 'fixed'; ) {
    a = a.parentElement;
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const c = a.getBoundingClientRect();
    l = Math.max(l, c.left); t = Math.max(t, c.top); rt = Math.min(rt, c.right); b = Math.min(b, c.bottom);
  }
  // The browser finds what is at a point after rounding it to whole pixels, and clips at whole
  // pixels: a point less than a pixel from a clipping edge can land in what lies beyond it.
  const m = 1.5;
  return rt - l > 2 * m && b - t > 2 * m ? {x: (l + rt) / 2, y: (t + b) / 2} : null;
};
const problems = () => {
  const out = [];
  // The page's fixed parts must be wholly inside the window; the controls, where they can be seen,
  // must not be covered by anything.
  for (const e of document.querySelectorAll('#player button, #player input, #player select, #nav a, #view-header button, #view-header input, #connection')) {
    if (!visible(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5)
      out.push(`${name(e)} leaves the window (${Math.round(r.left)},${Math.round(r.top)})-(${Math.round(r.right)},${Math.round(r.bottom)}) in ${W}x${H}`);
  }
  for (const e of document.querySelectorAll('button, input, select, a')) {
    if (!visible(e)) continue;
    const p = seen(e);
    if (!p) continue;
    const top = document.elementFromPoint(p.x, p.y);
    if (top && top !== e && !e.contains(top) && !top.contains(e) && !(e.tagName === 'INPUT' && top.tagName === 'LABEL' && top.contains(e)))
      out.push(`${name(e)} is covered by ${name(top)} at (${Math.round(p.x)},${Math.round(p.y)})`);
  }
  return out;
};
// With a scrolling box named, every position it scrolls to is measured, then its own is restored.
const box = arguments[0] ? document.querySelector(arguments[0]) : null;
if (!box) return problems();
const kept = box.scrollTop, all = [];
for (let y = 0; y <= box.scrollHeight - box.clientHeight; ++y) {
  box.scrollTop = y;
  for (const p of problems()) all.push(`scrolled to ${box.scrollTop} px: ${p}`);
}
box.scrollTop = kept;
return all;
"""


def layout_problems(browser, scrolling=None):
    return browser.execute_script(LAYOUT_SCRIPT, scrolling)


def check_layout(browser, what, scrolling=None):
    problems = layout_problems(browser, scrolling)
    for p in problems[:8]:
        print('     layout:', p, flush=True)
    return check(not problems, what)


# ---------------------------------------------------------------------------------------------
# The parts of the run

def empty_library_part(browser, program):
    # Space with nothing loaded plays nothing and says so.
    browser.find_element(By.TAG_NAME, 'body').send_keys(Keys.SPACE)
    # The page's answer to the key says it was handled; then a heartbeat shows what the player does.
    check(bool(wait_for(lambda: any('Nothing to play' in t for t in toasts(browser)), 10)),
          'space with nothing loaded says what to do instead')
    wait_heartbeats(browser, 1)
    check(attr(browser, 'btn-play', 'data-state') != 'playing' and text(browser, 'np-title') == 'Nothing playing'
          and program.get('getHeartbeat')['playState']['playState'] != 2,
          'space with nothing loaded leaves the player stopped and the button on play')
    shot(browser, '01-empty-library')
    # The hint of the empty library leads to "Add music".
    link = wait_for(lambda: browser.find_element(By.ID, 'empty-add-music'), 10)
    if check(bool(link), 'the empty library\'s hint has an "Add music" link'):
        link.click()
        check(wait_for(lambda: browser.find_element(By.TAG_NAME, 'body').get_attribute('data-view') == 'add', 5),
              'the hint\'s link opens "Add music"')


def progress_requests(browser):
    """How many times the page has asked for the scan's progress since it was opened."""
    return browser.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes('/scanGetProgress')).length")


def page_asked_again(browser, times=2):
    """Waits until the page has asked for the scan's progress `times` more times (so that what it
    shows comes from answers given from now on)."""
    asked = progress_requests(browser)
    return wait_for(lambda: progress_requests(browser) >= asked + times, 30)


def failed_add_part(browser, other):
    """In the other harbell, whose HOME has no Music folder, adding the folder fails."""
    open_page(browser, other.port)
    browser.execute_script('performance.setResourceTimingBufferSize(100000)')
    nav(browser, 'add')
    click_retrying(lambda: browser.find_element(By.ID, 'add-folder'))
    problem = wait_for(lambda: [e for e in browser.find_elements(By.ID, 'scan-problem') if e.is_displayed()], 30)
    check(bool(problem), 'a failed add is shown as a problem, not as a small grey label')
    shot(browser, '02-failed-add')
    missing = os.path.join(other.home, 'Music')
    check(problem and missing in problem[0].text, f'a failed add names the folder ({missing})')
    # The program's progress answer drops the failure's text a moment later (100, no text): the
    # label still says the add failed, with no share done, once the page has read that answer.
    progress = lambda: other.get('scanGetProgress?which=local&from=page')
    forgotten = wait_for(lambda: progress().get('message') == '', 30)
    check(page_asked_again(browser), 'the page goes on asking for the progress on "Add music"')
    label, fill = text(browser, 'scan-status'), browser.find_element(By.ID, 'scan-fill').get_attribute('style')
    check(forgotten and label == 'Ended with a problem' and '%' not in label and 'width: 0%' in fill,
          f'after the program forgot it, the label still says the add failed, no percentage ("{label}", {fill})')
    check(browser.find_element(By.ID, 'scan-problem').is_displayed(), 'the failed add\'s message stays')
    # With the folder there, the next scan has nothing to complain of: the last one's message goes
    # when it starts and does not come back while it runs or after it.
    os.makedirs(missing, exist_ok=True)
    click_retrying(lambda: browser.find_element(By.ID, 'scan-local'))
    check(wait_for(lambda: not browser.find_element(By.ID, 'scan-problem').is_displayed(), 5),
          'the next scan starts without the last one\'s message')
    check(wait_for(lambda: text(browser, 'scan-status') == 'Complete 100%', 60),
          f'the next scan ends complete ("{text(browser, "scan-status")}")')
    page_asked_again(browser)
    check(not browser.find_element(By.ID, 'scan-problem').is_displayed(),
          'the last scan\'s message does not come back during or after the next one')


def library_part(browser, program, albums, capture):
    nav(browser, 'artists')
    check(wait_for(lambda: {'Aurora Field', 'Basalt Choir'} <= set(card_names(browser))), 'artists view lists the artists')
    shot(browser, '04-artists')
    nav(browser, 'tracks')
    total = sum(len(a[4]) for a in ALBUMS)
    check(wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, '#content tr.track')) == total),
          f'tracks view lists all {total} tracks')
    shot(browser, '05-tracks')

    # The album plays in disc and track order, which is not its title order: the capture holds
    # its three tracks back to back in that order.
    open_card(browser, 'albums', 'First Light')
    want = [t['title'] for t in albums['First Light']]
    seen = wait_for(lambda: rows(browser) == want and want) or rows(browser)
    if not check(seen == want, 'the album view lists its tracks in track order'):
        print(f'     album view rows: {seen}', flush=True)
    frames_before = capture_frames(capture)
    click_retrying(lambda: browser.find_element(By.ID, 'play-all'))
    check(wait_for(lambda: text(browser, 'np-title') == 'Zephyr', 10), 'now playing shows the album\'s first track')
    played = wait_for(lambda: [t['name'] for t in program.get('getNowPlaying')], 5) or []
    check(played == want, f'the album is handed to the player in track order ({played})')
    check(wait_for(lambda: text(browser, 'np-format') == 'FLAC · 44.1 kHz', 10),
          f'the player bar shows the track\'s format and rate ("{text(browser, "np-format")}")')
    check(wait_for(lambda: re.fullmatch(r'Output \d+(\.\d)? kHz', text(browser, 'np-device')), 10),
          f'the player bar shows the device rate ("{text(browser, "np-device")}")')
    shot(browser, '06-album-playing')
    check(wait_for(lambda: text(browser, 'np-title') == 'Meridian', 30), 'now playing follows to the last track')
    check(wait_for(lambda: attr(browser, 'btn-play', 'data-state') != 'playing', 90), 'the player stops at the end of the album')
    exp = array.array('h')
    for t in albums['First Light']:
        exp.extend(t['samples'])

    # The device's last writes may still be on their way to the capture: it is read once it holds
    # the album's length from its first sound on.
    def whole_album():
        left = read_capture(capture, frames_before)[0]
        first = next((i for i in range(len(left)) if left[i] != 0.0), None)
        return first is not None and len(left) >= first + len(exp) // 2
    wait_for(whole_album, 15, 0.2)
    left, right = read_capture(capture, frames_before)
    want_l, want_r = [v / 32768.0 for v in exp[0::2]], [v / 32768.0 for v in exp[1::2]]
    first = next((i for i in range(len(left)) if left[i] != 0.0 or right[i] != 0.0), None)
    if check(first is not None, 'the capture holds sound'):
        start = max(0, first - 1)
        got_l, got_r = left[start:start + len(want_l)], right[start:start + len(want_l)]
        ok = len(got_l) == len(want_l)
        if ok:
            fade = 32 * 512
            num = sum(g * w for g, w in zip(got_l[fade:], want_l[fade:]))
            den = max(sum(w * w for w in want_l[fade:]), 1e-12)
            gain = num / den
            err = max(max(abs(g - gain * w) for g, w in zip(got_l[fade:], want_l[fade:])),
                      max(abs(g - gain * w) for g, w in zip(got_r[fade:], want_r[fade:])))
            print(f'     album capture: gain {gain:.6f}, largest difference {err:.2e}')
            ok = gain > 0.01 and err < 1e-4 * max(1.0, gain)
        check(ok, 'the capture holds the album\'s three tracks back to back in track order, sample for sample')

    # A two-disc album tagged the usual way is listed disc by disc, and plays disc 1 before disc 2.
    open_card(browser, 'albums', 'Two Rivers')
    wait_for(lambda: len(rows(browser)) == 4, 10)
    by_disc = ['Disc 1', '1 Source', '2 Ford', 'Disc 2', '1 Delta', '2 Estuary']
    shown = wait_for(lambda: listing(browser) == by_disc and by_disc, 10) or listing(browser)
    check(shown == by_disc, f'the two-disc album is listed under a heading per disc, each numbered from 1 ({shown})')
    shot(browser, '06-two-discs')
    click_retrying(lambda: browser.find_element(By.ID, 'play-all'))
    wait_for(lambda: text(browser, 'np-title') in ('Source', 'Delta', 'Ford', 'Estuary'), 10)
    played = wait_for(lambda: [t['name'] for t in program.get('getNowPlaying')], 5) or []
    check(played == ['Source', 'Ford', 'Delta', 'Estuary'], f'the two-disc album plays disc 1 before disc 2 ({played})')

    # A compilation's track without a picture of its own shows its album's cover.
    open_card(browser, 'albums', 'Night Market')
    wait_for(lambda: len(rows(browser)) == 2, 10)
    shown = listing(browser)
    check(shown == ['1 Lantern', '2 Paper Moon'], f'an album of one disc has no disc heading ({shown})')
    row = [r for r in browser.find_elements(By.CSS_SELECTOR, '#content tr.track') if 'Paper Moon' in r.text][0]
    browser.execute_script('arguments[0].click()', row.find_element(By.CSS_SELECTOR, '.row-play'))
    check(wait_for(lambda: text(browser, 'np-title') == 'Paper Moon', 10), 'a compilation track plays from its row')
    art = wait_for(lambda: (lambda s: s if s.startswith('file://') else None)(attr(browser, 'np-art', 'data-src') or ''), 10)
    check(bool(art) and 'Default' not in art, f'a compilation track without its own picture shows the album cover ({art})')
    shot(browser, '07-compilation')
    press_pause(browser, program)

    # The WAV album: pause, next, volume and mute, on the page and in the capture.
    open_card(browser, 'albums', 'Second Wind')
    wait_for(lambda: browser.find_elements(By.ID, 'play-all'))
    click_retrying(lambda: browser.find_element(By.ID, 'play-all'))
    check(wait_for(lambda: text(browser, 'np-title') == 'Second Wind 1', 10), 'the WAV album plays')
    check(press_pause(browser, program), 'pause reaches the program')
    check(wait_for(lambda: attr(browser, 'btn-play', 'data-state') == 'paused', 10), 'pause shows on the page')
    # What the device had taken before the pause still plays out: a second of silence follows.
    tail = capture_settles(capture, lambda part: rms(part) < 1e-4, 1.0)
    check(rms(tail) < 1e-4, f'the capture is silent while paused (rms {rms(tail):.2e})')
    shot(browser, '08-paused')
    # Next plays the next track, paused or not. The page may show its title a moment before it
    # shows it playing (the player takes the track, then starts it): the play button is not
    # pressed then, as it toggles on what the page shows at the click, and a heartbeat that comes
    # in between turns the click into a pause.
    click_retrying(lambda: browser.find_element(By.ID, 'btn-next'))
    check(wait_for(lambda: text(browser, 'np-title') == 'Second Wind 2', 10), 'next shows the second track')
    check(wait_for(lambda: attr(browser, 'btn-play', 'data-state') == 'playing', 10), 'next plays the second track')
    # Shown as playing, the player may still be waiting for the track's samples: the capture is
    # read once it holds the second track's tone throughout a window (one that holds its start
    # too is quieter, by as much as the machine's pace puts the start late in it).
    loud_part = capture_settles(capture, lambda part: rms(part) > 0.01 and abs(frequency(part) - 392.0) < 5
                                and steady(part), 0.6, 30)
    freq = frequency(loud_part)
    check(abs(freq - 392.0) < 5 and steady(loud_part),
          f'the capture plays the second track after next, steadily ({freq:.0f} Hz in {len(loud_part)} frames)')
    loud = rms(loud_part)
    set_range(browser, 'volume', 50)
    check(wait_for(lambda: text(browser, 'volume-value') == '50' and program.get('getHeartbeat')['volume']['volumeLevel'] == 50, 20),
          'volume 50 shows on the page and in the program')
    quiet = rms(capture_settles(capture, lambda part: 0 < rms(part) < loud * 0.5 and steady(part)))
    check(0 < quiet < loud * 0.5, f'lower volume is quieter in the capture ({loud:.4f} -> {quiet:.4f})')
    click_retrying(lambda: browser.find_element(By.ID, 'btn-mute'))
    check(wait_for(lambda: attr(browser, 'btn-mute', 'data-muted') == '1', 20), 'mute shows on the page')
    muted = rms(capture_settles(capture, lambda part: rms(part) < 1e-5))
    check(muted < 1e-5, f'the capture is silent while muted (rms {muted:.2e})')
    shot(browser, '09-muted')
    click_retrying(lambda: browser.find_element(By.ID, 'btn-mute'))
    wait_for(lambda: attr(browser, 'btn-mute', 'data-muted') == '0', 20)
    # Seek: the position moves to the middle of the track (far from where it plays now), and on from
    # there at most as fast as the wall clock, however late the heartbeat is answered; previous goes
    # back to the track's start, and on from there.
    def position():
        return program.get('getHeartbeat')['playState']['playPosition']
    sought = time.time()
    set_range(browser, 'seek', 120)
    check(wait_for(lambda: 119 <= position() <= 121 + (time.time() - sought), 20),
          'the seek bar moves the play position')
    back = time.time()
    click_retrying(lambda: browser.find_element(By.ID, 'btn-prev'))
    check(wait_for(lambda: position() <= 1 + (time.time() - back), 20), 'previous goes back')
    press_pause(browser, program)
    wait_for(lambda: attr(browser, 'btn-play', 'data-state') != 'playing', 10)

    # Search.
    nav(browser, 'search')
    browser.find_element(By.ID, 'search-input').send_keys('Wind')
    check(wait_for(lambda: 'Second Wind' in text(browser, 'search-results'), 10), 'search finds the album')
    shot(browser, '10-search')


def scan_report_part(browser):
    """The add of the music folder names the files it could not add, and why."""
    nav(browser, 'add')
    box = wait_for(lambda: [e for e in browser.find_elements(By.ID, 'scan-not-added') if e.is_displayed()], 15)
    shot(browser, '03-scan-not-added')
    listed = box[0].text if box else ''
    for name, why in NOT_ADDED.items():
        line = next((l for l in listed.splitlines() if name in l), '')
        check(why in line, f'the scan says {name} was not added, and why ("{line}")')
    check('Ended with a problem' not in text(browser, 'scan-status'), 'a scan that left files out still ended, not failed')


def plural_part(browser):
    """Counts read as words do: "1 album", "1 track"."""
    nav(browser, 'artists')
    wait_for(lambda: 'Aurora Field' in card_names(browser), 10)
    # Read again when the view redraws its cards while they are read.
    read = lambda: {c.find_element(By.CSS_SELECTOR, '.card-title').text: c.find_element(By.CSS_SELECTOR, '.card-sub').text
                    for c in browser.find_elements(By.CSS_SELECTOR, '#content .card')}
    subs = wait_for(lambda: (lambda s: s if 'Aurora Field' in s else None)(read()), 10) or {}
    check(subs.get('Aurora Field') == '1 album', f'an artist with one album reads "1 album" ("{subs.get("Aurora Field")}")')
    check(not any(re.match(r'^1 \w+s$', v) for v in subs.values()), f'no "1 albums" ({subs})')


def modes_part(browser, program, port):
    """Repeat and shuffle survive a reload of the page, as the service reports them."""
    repeat = lambda: attr(browser, 'btn-repeat', 'data-mode')
    check(program_mode(program) == 2, f'the program plays in order before the modes are tried ({program_mode(program)})')
    mode = press_mode(browser, program, 'btn-repeat')
    check(mode == 1 and wait_for(lambda: repeat() == 'all', 10), f'repeat reaches the program ({mode})')
    open_page(browser, port)
    check(wait_for(lambda: repeat() == 'all', 10), 'repeat shows on after a reload of the page')
    mode = press_mode(browser, program, 'btn-shuffle')
    check(mode == 0, f'shuffle reaches the program ({mode})')
    open_page(browser, port)
    check(wait_for(lambda: attr(browser, 'btn-shuffle', 'data-on') == '1', 10), 'shuffle shows on after a reload of the page')
    mode = press_mode(browser, program, 'btn-shuffle')
    check(mode == 2 and wait_for(lambda: attr(browser, 'btn-shuffle', 'data-on') == '0' and repeat() == 'off', 10),
          f'shuffle off plays in order again ({mode})')


def equaliser_part(browser, program):
    box = browser.find_element(By.ID, 'eq-enable')
    if box.is_selected():
        box.click()
        wait_for(lambda: program.get('getHeartbeat')['eq']['enable'] is False, 5)
    box.click()
    check(wait_for(lambda: program.get('getHeartbeat')['eq']['enable'] is True, 5), 'ticking EQ turns the equaliser on')
    wait_heartbeats(browser, 2)  # a heartbeat or two later the box still shows what the program holds
    check(browser.find_element(By.ID, 'eq-enable').is_selected(), 'the EQ box stays ticked')
    stored = program.get('getEQPresetList') or []
    check(wait_for(lambda: len(Select(browser.find_element(By.ID, 'eq-preset')).options) == len(stored), 10),
          f'the page lists the program\'s {len(stored)} equaliser presets')
    select = Select(browser.find_element(By.ID, 'eq-preset'))
    check(len(stored) > 1, f'the equaliser preset menu lists presets ({len(stored)})')
    if len(stored) > 1:
        select.select_by_index(1)
        want = int(select.options[1].get_attribute('value'))
        check(wait_for(lambda: program.get('getHeartbeat')['eq']['preset'] == want, 5), 'the chosen equaliser preset reaches the program')
        check(wait_for(lambda: Select(browser.find_element(By.ID, 'eq-preset')).first_selected_option.get_attribute('value') == str(want), 5),
              'the page shows the chosen preset')
        name = Select(browser.find_element(By.ID, 'eq-preset')).first_selected_option.text
        wait_heartbeats(browser, 2)  # a heartbeat or two with the equaliser on
        check(program.get('getHeartbeat').get('msg') != name or text(browser, 'status-msg') != name,
              f'the preset\'s name is shown once in the player bar, by its menu ("{text(browser, "status-msg")}")')
    remote_preset_on_the_page(browser, program)
    click_retrying(lambda: browser.find_element(By.ID, 'eq-enable'))
    check(wait_for(lambda: program.get('getHeartbeat')['eq']['enable'] is False, 5), 'unticking EQ turns the equaliser off')


def remote_preset_on_the_page(browser, program):
    """A paired remote's own bands sound as the custom preset: the menu shows it, by the name it
    came with, while it sounds; the page's choice of a stored preset afterwards takes it away."""
    port, code = program.port, 246810
    remote_asks(program, code, 'EQ Phone')
    program.get(f'pairing/accept?code={code}')
    with urllib.request.urlopen(f'http://127.0.0.1:{port}/authenticate?code={code}&name=EQ%20Phone&version=1', timeout=10) as reply:
        token = (json.loads(reply.read() or b'{}') or {}).get('token', '')
    if not check(bool(token), 'a remote on this machine is paired to send its equaliser preset'):
        return
    shelf = {'name': 'Phone Shelf', 'id': 16, 'paramset': [{'order': 2, 'fband': 200, 'bband': 6, 'qband': 0.7, 'filter': 6}]}
    request = urllib.request.Request(f'http://127.0.0.1:{port}/equalizer/setpreset?token={token}',
                                     data=json.dumps(shelf).encode(), headers={'Content-Type': 'application/json'})
    urllib.request.urlopen(request, timeout=10).read()
    shown = lambda: Select(browser.find_element(By.ID, 'eq-preset')).first_selected_option
    check(bool(wait_for(lambda: (shown().text, shown().get_attribute('value')) == ('Phone Shelf', '16'), 10)),
          f'the equaliser menu shows the remote\'s preset by its name ("{shown().text}")')
    check(browser.find_element(By.ID, 'eq-enable').is_selected(), 'the EQ box stays ticked under the remote\'s preset')
    select = Select(browser.find_element(By.ID, 'eq-preset'))
    select.select_by_index(0)
    want = int(select.options[0].get_attribute('value'))
    check(wait_for(lambda: program.get('getHeartbeat')['eq']['preset'] == want, 5), 'the page chooses a stored preset again')
    check(bool(wait_for(lambda: 'Phone Shelf' not in [o.text for o in Select(browser.find_element(By.ID, 'eq-preset')).options], 5)),
          'the remote\'s preset leaves the menu once it no longer sounds')
    urllib.request.urlopen(f'http://127.0.0.1:{port}/pairing/disconnect?code={code}&pagekey={PAGE_KEYS.get(port, "")}',
                           timeout=10).read()


def add_to_playlist(browser, title, playlist):
    nav(browser, 'tracks')

    def plus():
        row = [r for r in browser.find_elements(By.CSS_SELECTOR, '#content tr.track')
               if r.find_element(By.CSS_SELECTOR, 'td.title').text == title][0]
        return row.find_element(By.CSS_SELECTOR, '.add-to-playlist')
    click_retrying(plus)
    click_retrying(lambda: [b for b in browser.find_elements(By.CSS_SELECTOR, '.menu .menu-item') if b.text == playlist][0])
    return wait_for(lambda: any(f'Added to "{playlist}"' in t for t in toasts(browser)), 30)


def playlist_order(program, playlist_id):
    answer = program.get(f'library/album?id={playlist_id}&index=0&count=1000&sortBy=0')
    return [t['name'] for t in answer['tracks']]


def playlist_part(browser, program):
    nav(browser, 'playlists')
    wait_for(lambda: browser.find_elements(By.ID, 'new-playlist-name'))
    browser.find_element(By.ID, 'new-playlist-name').send_keys('Road Trip')
    click_retrying(lambda: browser.find_element(By.ID, 'new-playlist'))
    check(wait_for(lambda: 'Road Trip' in card_names(browser), 10), 'the new playlist is listed')
    # Built in an order that is neither title order nor track-number order.
    built = ['Meridian', 'Zephyr', 'Second Wind 1', 'anchor']
    for title in built:
        check(add_to_playlist(browser, title, 'Road Trip'), f'"{title}" is added to the playlist from the tracks view')
    # While a message shows, no "+" button is covered (at a size where the rows reach it), wherever
    # the list is scrolled.
    set_size(browser, 'medium')
    add_to_playlist(browser, 'Zephyr', 'Road Trip')
    check_layout(browser, 'with a message showing, nothing covers a button of the tracks view at 800x600', '#content')
    shot(browser, '11-message-over-tracks-800')
    set_size(browser, 'wide')
    lists = program.get('getLibrary?id=44&index=0&count=100&sortBy=1&reverseSort=0')['tracks']
    playlist_id = [p['id'] for p in lists if p['name'] == 'Road Trip'][0]
    check(playlist_order(program, playlist_id) == built + ['Zephyr'], 'the playlist holds the tracks in the order added')
    names_part(browser, program)

    # A repeated track's second row is the one removed.
    open_card(browser, 'playlists', 'Road Trip')
    wait_for(lambda: len(rows(browser)) == 5, 10)
    click_retrying(lambda: browser.find_elements(By.CSS_SELECTOR, '#content tr.track')[4].find_element(By.CSS_SELECTOR, '.remove'))
    got = wait_for(lambda: playlist_order(program, playlist_id) == built and built, 10) or playlist_order(program, playlist_id)
    check(got == built, f'removing the second entry of a repeated track removes that row ({got})')
    check(wait_for(lambda: rows(browser) == built, 10), 'the playlist view shows the row gone')

    # Play: the player gets the playlist's own order and starts at its first row.
    click_retrying(lambda: browser.find_element(By.ID, 'play-all'))
    check(wait_for(lambda: text(browser, 'np-title') == 'Meridian', 10), 'the playlist starts at its first row')
    played = wait_for(lambda: [t['name'] for t in program.get('getNowPlaying')], 5) or []
    check(played == built, f'the playlist plays in its own order ({played})')
    press_pause(browser, program)
    shot(browser, '12-playlist')

    # Move down and up.
    click_retrying(lambda: browser.find_elements(By.CSS_SELECTOR, '#content tr.track')[0].find_element(By.CSS_SELECTOR, '.move-down'))
    moved = ['Zephyr', 'Meridian', 'Second Wind 1', 'anchor']
    got = wait_for(lambda: playlist_order(program, playlist_id) == moved and moved, 10) or playlist_order(program, playlist_id)
    check(got == moved, f'move down moves the row one down ({got})')
    check(wait_for(lambda: rows(browser) == moved, 10), 'the playlist view shows the row moved down')
    click_retrying(lambda: browser.find_elements(By.CSS_SELECTOR, '#content tr.track')[3].find_element(By.CSS_SELECTOR, '.move-up'))
    moved = ['Zephyr', 'Meridian', 'anchor', 'Second Wind 1']
    got = wait_for(lambda: playlist_order(program, playlist_id) == moved and moved, 10) or playlist_order(program, playlist_id)
    check(got == moved, f'move up moves the row one up ({got})')
    return playlist_id, moved


def error_toasts_in_words(browser, what):
    shown = toasts(browser)
    internal = [t for t in shown if re.search(r'FAILED|handle[A-Z]|\(40\d\)|\(50\d\)', t)]
    check(not internal, f'{what}: messages say what happened in words, no internal names ({internal})')


def playlist_names(program):
    return [p['name'] for p in program.get('getLibrary?id=44&index=0&count=100&sortBy=1&reverseSort=0')['tracks']]


def names_part(browser, program):
    """Names a playlist cannot have are refused with why; one that exists is named."""
    nav(browser, 'playlists')
    before = playlist_names(program)
    for name, words in (('Road Trip', 'A playlist named "Road Trip" already exists'), ('   ', 'cannot be empty'),
                        ('x' * 3000, 'at most 200 characters')):
        wait_for(lambda: browser.find_element(By.ID, 'new-playlist-name'), 5)
        browser.execute_script("document.getElementById('new-playlist-name').value = arguments[0];"
                               " document.getElementById('new-playlist').click();", name)
        check(wait_for(lambda: any(words in t for t in toasts(browser)), 5),
              f'a playlist named {name[:12]!r} is refused with why ({toasts(browser)[-1:]})')
    error_toasts_in_words(browser, 'refused playlist names')
    check(playlist_names(program) == before, 'no playlist was made of a refused name')
    # The service refuses them too, with the same words.
    for query, words in (('name=%20%20', '1 to 200 characters'), ('name=Road%20Trip', 'already')):
        try:
            program.get('createPlaylist?' + query)
            check(False, f'the service refuses createPlaylist?{query}')
        except urllib.error.HTTPError as e:
            body = e.read().decode()
            check(e.code == 401 and words in body, f'the service refuses createPlaylist?{query} with why ({e.code} {body})')


def rename_part(browser, program, playlist_id):
    """A playlist renamed from the page; a name it cannot have is refused in the dialog."""
    open_card(browser, 'playlists', 'Road Trip')
    click_retrying(lambda: browser.find_element(By.ID, 'rename-playlist'))
    field = wait_for(lambda: browser.find_element(By.ID, 'dialog-field'), 5)
    check(bool(field) and field.get_attribute('value') == 'Road Trip', 'Rename offers the playlist\'s name to edit')
    field.clear()
    field.send_keys('   ')
    click_retrying(lambda: browser.find_element(By.ID, 'dialog-ok'))
    check(wait_for(lambda: 'cannot be empty' in text(browser, 'dialog-note'), 5), 'a blank new name is refused in the dialog')
    shot(browser, '12-rename-refused')
    field.clear()
    field.send_keys('Highway')
    click_retrying(lambda: browser.find_element(By.ID, 'dialog-ok'))
    check(wait_for(lambda: 'Highway' in playlist_names(program) and 'Road Trip' not in playlist_names(program), 10),
          'Rename renames the playlist in the program')
    check(wait_for(lambda: 'Highway' in text(browser, 'content'), 10), 'the page shows the new name')
    # And back, for the parts that follow.
    click_retrying(lambda: browser.find_element(By.ID, 'rename-playlist'))
    field = wait_for(lambda: browser.find_element(By.ID, 'dialog-field'), 5)
    field.clear()
    field.send_keys('Road Trip' + Keys.ENTER)
    check(wait_for(lambda: 'Road Trip' in playlist_names(program), 10), 'the playlist is renamed back')


def album_to_playlist_part(browser, program, albums):
    """A whole album added to a new playlist, made from the album's menu."""
    open_card(browser, 'albums', 'First Light')
    wait_for(lambda: len(rows(browser)) == 3, 10)
    click_retrying(lambda: browser.find_element(By.ID, 'add-album-to-playlist'))
    click_retrying(lambda: [b for b in browser.find_elements(By.CSS_SELECTOR, '.menu .menu-item') if b.text.startswith('New playlist')][0])
    field = wait_for(lambda: browser.find_element(By.ID, 'dialog-field'), 5)
    field.clear()
    field.send_keys('Album Mix')
    click_retrying(lambda: browser.find_element(By.ID, 'dialog-ok'))
    lists = lambda: {p['name']: p['id'] for p in program.get('getLibrary?id=44&index=0&count=100&sortBy=1&reverseSort=0')['tracks']}
    mix = wait_for(lambda: lists().get('Album Mix'), 10)
    want = [t['title'] for t in albums['First Light']]
    got = wait_for(lambda: playlist_order(program, mix) == want and want, 10) if mix else None
    check(got == want, f'"Add to playlist" on an album adds its tracks in order ({playlist_order(program, mix) if mix else None})')
    check(wait_for(lambda: any('3 tracks of "First Light" added to "Album Mix"' in t for t in toasts(browser)), 5),
          'the page says how many tracks went to which playlist')
    nav(browser, 'playlists')
    wait_for(lambda: 'Album Mix' in card_names(browser), 10)
    subs = wait_for(lambda: [c.find_element(By.CSS_SELECTOR, '.card-sub').text
                             for c in browser.find_elements(By.CSS_SELECTOR, '#content .card')
                             if c.find_element(By.CSS_SELECTOR, '.card-title').text == 'Album Mix'], 10) or []
    check(subs == ['3 tracks'], f'the playlist card counts its tracks ({subs})')


def trash_folder(home):
    return os.path.join(home, '.local', 'share', 'Trash', 'files')


# Holds the page's answers to requests whose address has `pattern` until the driver lets them go
# (the body is read at once, so no timeout of the page touches it); counts the held answers the
# page has read. The order of answers is then the driver's, whatever the machine's speed. Holding
# another pattern, or none, lets go what is still held.
HOLD_SCRIPT = """
const pattern = arguments[0];
// Answers still held from before go to the page first: a held answer never let go would leave
// the page's request waiting for ever.
if (window.__hold) window.__hold.held.forEach((release) => release());
window.__hold = { pattern, held: [], read: 0 };
if (!window.__ownFetch) {
  window.__ownFetch = window.fetch;
  window.fetch = (url, options) => {
    const answer = window.__ownFetch(url, options);
    const hold = window.__hold;
    if (!hold || !hold.pattern || !String(url).includes(hold.pattern)) return answer;
    return answer.then((r) => r.text().then((body) => new Promise((resolve) => {
      let released = false;
      const release = () => {
        if (released) return;
        released = true;
        const copy = new Response(body, { status: r.status, statusText: r.statusText, headers: r.headers });
        const text = copy.text.bind(copy);
        copy.text = () => text().then((t) => { hold.read += 1; return t; });
        resolve(copy);
      };
      // An answer that comes after the driver held something else goes on at once.
      if (window.__hold === hold) hold.held.push(release);
      else release();
    })));
  };
}
"""


def hold_answers(browser, pattern):
    browser.execute_script(HOLD_SCRIPT, pattern)


def held_count(browser):
    return browser.execute_script('return window.__hold.held.length')


def release_answer(browser, index):
    """Lets the held answer go and waits until the page has read it and run what follows (the
    page's work after a read is promise callbacks, all run before the next task)."""
    read = browser.execute_script('const h = window.__hold; h.held[arguments[0]](); return h.read', index)
    ok = wait_for(lambda: browser.execute_script('return window.__hold.read') > read, 10, 0.05)
    browser.execute_async_script('const done = arguments[0]; setTimeout(() => setTimeout(done, 0), 0)')
    return ok


def late_answers_part(browser, program):
    """Answers that come late draw nothing over the view that followed them."""
    # The playlists asked for twice (a redraw while the list loads): the list is drawn once.
    nav(browser, 'albums')
    wait_for(lambda: card_names(browser), 10)
    hold_answers(browser, 'getLibrary?id=44&')
    nav(browser, 'playlists')
    nav(browser, 'playlists')
    # (A redraw the program asked for may add one more: every answer held is let go, the later first.)
    held = wait_for(lambda: held_count(browser) >= 2, 30)
    count = held_count(browser) if held else 0
    check(held and all([release_answer(browser, i) for i in reversed(range(count))]),
          f'the answers of a view asked for {count} times came to the page')
    hold_answers(browser, None)
    names = wait_for(lambda: card_names(browser), 10)
    grids = len(browser.find_elements(By.CSS_SELECTOR, '#content .grid'))
    check(names and len(names) == len(set(names)) and grids == 1,
          f'a view asked for again while it loads is drawn once ({names}, {grids} grids)')
    # An album opened and left before its tracks came: they are not drawn into the albums list.
    hold_answers(browser, 'library/album?')
    open_card(browser, 'albums', 'First Light')
    held = wait_for(lambda: held_count(browser) == 1, 30)
    nav(browser, 'albums')
    wait_for(lambda: card_names(browser), 10)
    check(held and release_answer(browser, 0), 'the album\'s answer came to the page after the albums list')
    check(text(browser, 'view-title') == 'Albums' and not browser.find_elements(By.CSS_SELECTOR, '#content table.tracks')
          and 'First Light' in card_names(browser),
          f'an album\'s late tracks are not drawn into the albums list ({text(browser, "view-title")}, '
          f'{len(browser.find_elements(By.CSS_SELECTOR, "#content table.tracks"))} track tables)')
    hold_answers(browser, None)


def removal_part(browser, program, albums, home):
    """A track removed keeping its file, then an album removed with its files going to the trash."""
    spare = albums['Spare Parts']
    open_card(browser, 'albums', 'Spare Parts')
    wait_for(lambda: len(rows(browser)) == 2, 10)
    row = lambda: [r for r in browser.find_elements(By.CSS_SELECTOR, '#content tr.track') if 'Spare One' in r.text][0]
    click_retrying(lambda: row().find_element(By.CSS_SELECTOR, '.remove-from-library'))
    keep = wait_for(lambda: browser.find_element(By.ID, 'remove-keep'), 5)
    check(bool(keep) and bool(browser.find_elements(By.ID, 'remove-trash')) and bool(browser.find_elements(By.ID, 'dialog-cancel')),
          'removing a track asks first: keep the file, trash it, or cancel')
    shot(browser, '16-remove-track')
    # Cancel changes nothing.
    click_retrying(lambda: browser.find_element(By.ID, 'dialog-cancel'))
    closed = wait_for(lambda: not [e for e in browser.find_elements(By.ID, 'remove-keep') if e.is_displayed()], 10)
    tracks = lambda: [t['name'] for t in program.get('getLibrary?id=40&index=0&count=1000&sortBy=0&reverseSort=0')['tracks']]
    check(closed and 'Spare One' in rows(browser) and 'Spare One' in tracks(), 'Cancel closes the dialog and keeps the track')
    click_retrying(lambda: row().find_element(By.CSS_SELECTOR, '.remove-from-library'))
    click_retrying(lambda: browser.find_element(By.ID, 'remove-keep'))
    check(wait_for(lambda: 'Spare One' not in tracks(), 10), 'the track is gone from the library')
    check(os.path.exists(spare[0]['path']), 'its file was kept')
    check(wait_for(lambda: rows(browser) == ['Spare Two'], 10), 'the album view shows the track gone')
    # The album, its files to the trash.
    click_retrying(lambda: browser.find_element(By.ID, 'remove-album'))
    click_retrying(lambda: browser.find_element(By.ID, 'remove-trash'))
    albums_now = lambda: [a['name'] for a in program.get('getLibrary?id=42&index=0&count=100&sortBy=2&reverseSort=0')['tracks']]
    check(wait_for(lambda: 'Spare Parts' not in albums_now(), 10), 'the album is gone from the library')
    check(wait_for(lambda: not os.path.exists(spare[1]['path']), 10)
          and os.path.exists(os.path.join(trash_folder(home), os.path.basename(spare[1]['path']))),
          'its files went to the trash')
    check(os.path.exists(spare[0]['path']), 'the file kept before is still where it was')
    error_toasts_in_words(browser, 'removals')


def page_address_part(browser, program):
    """The address the run command prints opens the page, key and all; the page file opened
    without its key (or with one that is not the program's) says so in words instead of waiting."""
    printed = re.search(r'\(page: (file://\S+)\)', program.announced)
    with open(os.path.join(program.home, '.config', 'Harbell', 'page-address')) as f:
        kept = f.read().strip()
    check(bool(printed) and printed.group(1) == kept and 'pagekey=' in kept,
          f'the run command prints the address that opens the page ({program.announced!r})')
    if printed:
        browser.get(printed.group(1))
        check(wait_for(lambda: text(browser, 'connection') == f'Connected · port {program.port}', 30),
              f'the printed address opens the page connected ("{text(browser, "connection")}")')
    collect_console(browser)
    plain = f"file://{os.path.join(PAGE_DIR, 'index.html')}"
    for what, address, words in [
            ('without its key', plain, 'opened without its key'),
            ('with a key that is not the program\'s', f'{plain}?port={program.port}&pagekey={WRONG_KEY}',
             'does not take this page\'s key')]:
        browser.get(address)
        said = wait_for(lambda: (lambda t: t if words in t else None)(text(browser, 'key-problem')), 20) or text(browser, 'key-problem')
        check(words in said and 'page-address' in said and attr(browser, 'connection', 'data-state') == 'refused',
              f'the page opened {what} says so, and where the address is ("{said}")')
        shot(browser, f'00-page-{"no-key" if "without" in what else "wrong-key"}')
        if 'without' in what:
            # It does not knock at the service's door over and over: nothing refused in its console.
            refused = [e for e in browser.get_log('browser') if e.get('level') == 'SEVERE']
            check(not refused, f'the page without its key sends nothing the service refuses ({refused[:2]})')
        else:
            collect_console(browser)  # the refusals it met are what it explains (console_problems)


def remote_asks(program, code, name):
    status = urllib.request.urlopen(
        f'http://127.0.0.1:{program.port}/authenticate?code={code}&name={urllib.parse.quote(name)}&version=1', timeout=10).status
    return status == 200


def pairing_part(browser, program, port):
    """Remotes on this machine ask to be paired: one notice for all of them that leaves the view
    its room, and a six-digit code typed on the page pairs the remote that shows it."""
    set_size(browser, 'window')
    open_page(browser, port)
    nav(browser, 'albums')
    names = ['Desk Phone', 'Hall Tablet', 'Kitchen Pad', 'Study Laptop']
    for i, name in enumerate(names):
        check(remote_asks(program, 123456 + i, name), f'{name} asks to be paired')
    notices = lambda: browser.find_elements(By.CSS_SELECTOR, '#toasts .toast')
    check(bool(wait_for(lambda: all(n in ' '.join(toasts(browser)) for n in names[:3]), 20)),
          f'the page says which remotes ask to be paired ({toasts(browser)})')
    shot(browser, '25-remotes-ask')
    room = browser.execute_script(
        "const m = document.getElementById('main').getBoundingClientRect().height;"
        "const t = document.getElementById('toasts').getBoundingClientRect().height;"
        "const c = document.getElementById('content').getBoundingClientRect().height;"
        "return [m, t, c];")
    check(len(notices()) == 1 and room[1] <= room[0] / 3 + 1,
          f'one notice for {len(names)} remotes, in at most a third of the view ({len(notices())} notices; main, toasts, content: {room})')
    click_retrying(lambda: browser.find_element(By.CSS_SELECTOR, '#toasts .toast button'))
    field = wait_for(lambda: browser.find_element(By.ID, 'pair-code'), 10)
    field.send_keys('123456')
    check(field.get_attribute('value') == '123456', f'the code field takes all six digits ({field.get_attribute("value")!r})')
    field.send_keys(Keys.ENTER)
    content = lambda: text(browser, 'content')
    check(bool(wait_for(lambda: 'Connected to Desk Phone' in content(), 10)),
          f'the six-digit code pairs the remote that shows it ({content()[:120]!r})')
    paired = [r.get('name') for r in (program.get('pairing?pagekey=' + PAGE_KEYS.get(port, '')) or {}).get('paired', [])]
    check(paired == ['Desk Phone'], f'the program has paired that remote ({paired})')
    shot(browser, '26-paired-six-digits')
    for i in range(len(names)):
        urllib.request.urlopen(f'http://127.0.0.1:{port}/pairing/disconnect?code={123456 + i}&pagekey={PAGE_KEYS.get(port, "")}',
                               timeout=10).read()
    set_size(browser, 'wide')


def icon_glyphs_part(browser):
    """Every symbol drawn as text on the page's icon buttons has a font here: a symbol no font
    has shows as an empty box (the remove-from-library button once did)."""
    open_card(browser, 'albums', 'Second Wind')
    wait_for(lambda: rows(browser), 10)
    missing = browser.execute_script("""
      const canvas = document.createElement('canvas'); canvas.width = 40; canvas.height = 40;
      const g = canvas.getContext('2d');
      const draw = (ch, font) => { g.clearRect(0, 0, 40, 40); g.font = font; g.fillText(ch, 4, 30);
        return g.getImageData(0, 0, 40, 40).data.join(','); };
      const out = [];
      for (const b of document.querySelectorAll('button.icon')) {
        const font = getComputedStyle(b).fontSize + ' ' + getComputedStyle(b).fontFamily;
        const none = draw('\\u{10FFFD}', font);  // a code point that no font draws
        for (const ch of [...b.textContent.trim()]) if (draw(ch, font) === none) out.push(b.className + ' ' + ch);
      }
      return out;""")
    buttons = browser.find_elements(By.CSS_SELECTOR, '#content .remove-from-library')
    check(bool(buttons) and not missing and all(b.find_elements(By.TAG_NAME, 'svg') for b in buttons),
          f'every icon button shows its symbol, the remove-from-library one drawn by the page ({missing[:4]})')


def playlist_after_restart(browser, program, playlist_id, want):
    open_card(browser, 'playlists', 'Road Trip')
    check(wait_for(lambda: rows(browser) == want, 15), f'after a restart the playlist is still there, holding {want}')


def restart_part(browser, program, other, port):
    """Quits the program under the open page and starts it again; repeat stays on across it."""
    mode = press_mode(browser, program, 'btn-repeat')
    check(mode == 1, f'repeat is on before the restart ({mode})')
    collect_console(browser)
    # Away from the moment it is asked to quit: while it closes, it lets requests go unanswered.
    down_at = time.time()
    program.stop()
    print(f'     the program took {time.time() - down_at:.1f} s to quit', flush=True)
    check(wait_for(lambda: attr(browser, 'connection', 'data-state') == 'down', 30), 'the page shows that the service went away')
    check(text(browser, 'connection') == f'Waiting for harbell on port {port}…',
          f'the page says it waits for its own port ("{text(browser, "connection")}")')
    # A request that reached the program while it was closing is let go without an answer the
    # page may read (the browser says ERR_FAILED, and that CORS blocked it): it too found the
    # program gone. The blocked line goes with its request and is not counted again.
    gone = ('ERR_CONNECTION_REFUSED', 'ERR_CONNECTION_RESET', 'ERR_EMPTY_RESPONSE', 'ERR_FAILED')
    is_refused = lambda e: e.get('source') == 'network' and any(g in e.get('message', '') for g in gone)
    is_blocked = lambda e: e.get('source') == 'javascript' and 'has been blocked by CORS policy' in e.get('message', '')
    outage = []

    # The page's retries are read once their pause has grown to its longest (a few seconds).
    def slowed_down():
        outage.extend(browser.get_log('browser'))
        times = [e.get('timestamp', 0) for e in outage if is_refused(e)]
        return any(b - a >= 4000 for a, b in zip(times, times[1:]))
    check(wait_for(slowed_down, 90, 0.5), 'while the program is away the page\'s retries come at a growing pause')
    away = time.time() - down_at
    # Now and then the page looks through the rest of the program's range too (the program takes
    # another port of it when its own is held at its start): the other harbell there refuses the
    # page's key, unreadably, and nothing listens on the others.
    in_range = lambda e: any(f'127.0.0.1:{p}/' in e.get('message', '') for p in range(35699, 35709) if p != port)
    range_noise = lambda e: in_range(e) and (is_refused(e) or is_blocked(e) or 'status of 403' in e.get('message', ''))
    refused = [e for e in outage if is_refused(e) and f':{port}/' in e.get('message', '')]
    elsewhere = [e for e in outage if is_refused(e) and in_range(e)]
    CONSOLE.extend(e for e in outage if e not in refused and not is_blocked(e) and not range_noise(e))
    print(f'     {len(refused)} request(s) found nothing listening in {away:.0f} s away, '
          f'{len(elsewhere)} on the rest of the range', flush=True)
    check(len(refused) <= away / 2 + 4, 'while the program is away the page retries quietly, with a growing pause')
    check(len(elsewhere) <= 9 * (len(refused) // 6 + 1),
          'while the program is away the page asks its own port, and the rest of its range only now and then')
    check(not text(browser, 'connection').startswith(f'Connected · port {other.port}'),
          'the page never takes the other harbell on the machine for its own')
    new_port = program.start()
    if new_port == port:
        check(wait_for(lambda: text(browser, 'connection') == f'Connected · port {port}', 60, 0.5),
              'the page finds the restarted program by itself')
        # Until it answered again the program was still away: its port refused the page's retries.
        back = browser.get_log('browser')
        late = [e for e in back if e.get('source') == 'network' and any(g in e.get('message', '') for g in gone)
                and f':{port}/' in e.get('message', '')]
        print(f'     {len(late)} more while the program started again', flush=True)
        CONSOLE.extend(e for e in back if e not in late and not range_noise(e))
    else:
        # Another program took the port meanwhile: the program is on another port of its range,
        # where the page finds it by its key.
        print(f'     the program came back on port {new_port} (not {port})', flush=True)
        check(wait_connected(browser, new_port), f'the page finds the restarted program on port {new_port} by itself')
        back = browser.get_log('browser')
        # What now listens on the page's port refuses it, unreadably (a browser request without
        # that program's key gets no CORS headers): the page finds nobody there, as it should.
        CONSOLE.extend(e for e in back if not ((f':{port}/' in e.get('message', '') or range_noise(e))
                                               and (is_refused(e) or is_blocked(e) or 'status of 403' in e.get('message', ''))))
    check(wait_for(lambda: program.get('playback/getmode').get('playbackmode') == 1, 10)
          and wait_for(lambda: attr(browser, 'btn-repeat', 'data-mode') == 'all', 10),
          f'repeat is still on after a clean restart ({program.get("playback/getmode")})')
    return new_port


def output_part(browser, program):
    nav(browser, 'output')
    wait_for(lambda: browser.find_element(By.ID, 'device-select'), 10)
    page = text(browser, 'content')
    check('Use Device Settings Menu Command' not in page, 'the output view shows no placeholder device')
    # Under a sanitizer build on a busy machine the list was not there within 20 s.
    listed = wait_for(lambda: browser.find_element(By.ID, 'device-select').is_enabled(), 60)
    check(bool(listed), 'the output route lists the output devices')
    check(wait_for(lambda: re.fullmatch(r'\d+(\.\d)? kHz', text(browser, 'device-rate')), 10),
          f'the output view shows the device rate ("{text(browser, "device-rate")}")')
    buffer = program.get('getHeartbeat')['playState'].get('deviceBufferSize')
    check(wait_for(lambda: re.match(r'%d samples \(\d+\.\d ms\)' % int(buffer or -1), text(browser, 'device-buffer')), 10),
          f'the output view shows the device buffer size ("{text(browser, "device-buffer")}", heartbeat {buffer})')
    check(not fresh(lambda: browser.find_element(By.ID, 'device-apply').is_enabled()),
          '"Use this output" is off until another output is chosen')
    click_retrying(lambda: browser.find_element(By.ID, 'device-window'))
    check(wait_for(lambda: any('device settings window' in t for t in toasts(browser)), 10),
          'the device settings window button opens it in the program')
    # Options: words, groups and controls, and a save that reports only what the program took.
    options = text(browser, 'options')
    raw = [k for k in ('addToITunes', 'tidalQuality', 'mqa', 'checkForUpdates', 'maxDownloads') if k in options]
    check(not raw, f'options are shown in words, not by their setting keys ({raw})')
    check(len(browser.find_elements(By.CSS_SELECTOR, '#options fieldset legend')) >= 3, 'options are grouped')
    number = browser.find_element(By.ID, 'opt-maxDownloads')
    check(number.get_attribute('type') == 'number' and number.get_attribute('min') == '1', 'a count is a number with its range')
    check(browser.find_element(By.ID, 'opt-tidalQuality').tag_name == 'select', 'the stream quality is a choice')
    check(browser.find_element(By.ID, 'opt-upSample').get_attribute('type') == 'checkbox', 'a switch is a toggle')
    shot(browser, '13-output')
    # Options that do nothing here are shown off, each with why; the others are not.
    for key, words in (('mqa', 'no MQA decoder'), ('addToITunes', 'no iTunes'), ('tidalQuality', 'catalogue is switched off'),
                       ('dsdEnabled', 'converted to PCM'), ('dsdFilterEnabled', 'changes nothing')):
        check(not browser.find_element(By.ID, f'opt-{key}').is_enabled() and words in text(browser, f'opt-{key}-why'),
              f'"{key}" is shown as not applying here, with why ("{text(browser, f"opt-{key}-why")}")')
    check(browser.find_element(By.ID, 'opt-upSample').is_enabled() and not browser.find_elements(By.ID, 'opt-upSample-why'),
          'an option that applies is offered as such')
    check(number.get_attribute('max') == '16', f'downloads at the same time go up to the service\'s 16 ({number.get_attribute("max")})')
    quality = program.get('getOptions').get('tidalQuality')
    number.clear()
    number.send_keys('99')
    click_retrying(lambda: browser.find_element(By.ID, 'save-options'))
    check(wait_for(lambda: any('from 1 to 16' in t for t in toasts(browser)), 5), 'a number out of its range is refused on the page')
    number = browser.find_element(By.ID, 'opt-maxDownloads')
    number.clear()
    number.send_keys('16')
    click_retrying(lambda: browser.find_element(By.ID, 'save-options'))
    check(wait_for(lambda: 'Options saved' in toasts(browser), 10), 'saving the options says so')
    stored = program.get('getOptions')
    check(stored.get('maxDownloads') == 16 and stored.get('tidalQuality') == quality,
          f'the saved options are in the program ({stored.get("maxDownloads")}, {stored.get("tidalQuality")})')
    number = browser.find_element(By.ID, 'opt-maxDownloads')
    number.clear()
    number.send_keys('3')
    click_retrying(lambda: browser.find_element(By.ID, 'save-options'))
    wait_for(lambda: program.get('getOptions').get('maxDownloads') == 3, 10)


def purchases_part(browser, program, shop):
    nav(browser, 'purchases')
    check(wait_for(lambda: text(browser, 'login-state') == 'Not signed in', 10),
          f'before signing in the view says so ("{text(browser, "login-state")}")')
    shot(browser, '14-purchases-signed-out')
    click_retrying(lambda: browser.find_element(By.ID, 'logout'))
    check(wait_for(lambda: text(browser, 'login-state') == 'Nobody was signed in.', 5),
          f'"Sign out" with nobody signed in says so ("{text(browser, "login-state")}")')
    browser.find_element(By.ID, 'login-user').send_keys('listener@example.com')
    browser.find_element(By.ID, 'login-pass').send_keys('secret')
    click_retrying(lambda: browser.find_element(By.ID, 'login'))
    check(wait_for(lambda: text(browser, 'login-state').startswith('Signed in'), 15),
          f'signing in says who is signed in ("{text(browser, "login-state")}")')
    purchases = wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, '#stash .purchase'), 15) or []
    titles = wait_for(lambda: [p.text for p in browser.find_elements(By.CSS_SELECTOR, '#stash .purchase')], 5) or []
    check(len(titles) == 2 and 'Live at the Boathouse' in titles[0], 'the purchases are listed')
    if not purchases:
        return
    click_retrying(lambda: browser.find_elements(By.CSS_SELECTOR, '#stash .purchase')[0].find_element(By.TAG_NAME, 'button'))
    row = wait_for(lambda: browser.find_element(By.CSS_SELECTOR, '#downloads .download[data-media-id="4711"]'), 20)
    check(bool(row), 'a purchase queued from the page is listed under Downloads by its media id')
    if not row:
        return
    check(any('/dlQueue.aspx' in r for r in shop.requests), 'the purchase was queued with the purchases service')
    check('Set 4711 part 1' in text(browser, 'downloads'), 'a download shows its track name')

    def state_of():
        return [d['state'] for d in program.get('getDownloadStatus') if d['mediaId'] == '4711']

    def button(route):
        return browser.find_element(By.CSS_SELECTOR, f'#downloads .download[data-media-id="4711"] .{route}')
    if state_of() != [2]:
        click_retrying(lambda: button('startDownload'))
    check(wait_for(lambda: state_of() == [2], 15), 'the download runs')
    check(wait_for(lambda: button('pauseDownload').is_enabled(), 5), 'Pause is offered while it runs')
    shot(browser, '15-downloading')
    click_retrying(lambda: button('pauseDownload'))
    check(wait_for(lambda: state_of() == [3], 10), 'Pause pauses that download')
    click_retrying(lambda: button('resumeDownload'))
    check(wait_for(lambda: state_of() == [2], 10), 'Resume resumes it')
    click_retrying(lambda: button('cancelDownload'))
    check(wait_for(lambda: state_of() in ([5], [0], []), 30), f'Cancel cancels it ({state_of()})')


def unconfigured_purchases_part(browser, other):
    """In the other harbell no purchases service is set up: the sign-in says so, not "try again"."""
    open_page(browser, other.port)
    nav(browser, 'purchases')
    wait_for(lambda: browser.find_element(By.ID, 'login-user'), 10)
    browser.find_element(By.ID, 'login-user').send_keys('someone@example.com')
    browser.find_element(By.ID, 'login-pass').send_keys('secret')
    click_retrying(lambda: browser.find_element(By.ID, 'login'))
    said = wait_for(lambda: (lambda t: t if 'not' in t and t != 'Signing in…' else None)(text(browser, 'login-state')), 60) or ''
    shot(browser, '15-purchases-not-set-up')
    check('not configured' in said and 'try again' not in said,
          f'sign-in without a purchases service says it is not set up, not to try again ("{said}")')


def sidebar_fits(browser):
    """Every entry of the sidebar stands in view without scrolling it."""
    return browser.execute_script("""
      const bar = document.getElementById('sidebar'), r = bar.getBoundingClientRect();
      const out = [];
      for (const a of document.querySelectorAll('#nav a')) {
        const e = a.getBoundingClientRect();
        if (e.top < r.top - 0.5 || e.bottom > r.bottom + 0.5 || e.bottom > window.innerHeight + 0.5) out.push(a.textContent);
      }
      if (bar.scrollHeight > bar.clientHeight + 1) out.push('the sidebar scrolls');
      return out;""")


def view_drawn(browser, view):
    """Waits until the view is the one shown and its content reads the same twice in a row (what
    it loads has come in)."""
    last = [None]

    def same():
        if browser.find_element(By.TAG_NAME, 'body').get_attribute('data-view') != view:
            return False
        html = browser.execute_script("return document.getElementById('content').innerHTML")
        steady = bool(html) and html == last[0]
        last[0] = html
        return steady
    return wait_for(same, 15, 0.3)


def layout_part(browser, port, playlist_id):
    """Screenshots and rectangles of the main views at three sizes."""
    for size in ('wide', 'medium', 'phone'):
        set_size(browser, size)
        w, h = SIZES[size]
        for view, name in (('albums', 'albums'), ('playlist', 'playlist'), ('output', 'output'),
                           ('purchases', 'purchases'), ('add', 'add')):
            if view == 'playlist':
                open_card(browser, 'playlists', 'Road Trip')
                wait_for(lambda: rows(browser), 10)
            else:
                nav(browser, view)
                view_drawn(browser, view)
            check_layout(browser, f'{name} at {w}x{h}: controls inside the window, none covered')
            if size != 'phone':
                hidden = sidebar_fits(browser)
                check(not hidden, f'{name} at {w}x{h}: the whole sidebar is in view, "Output & options" too ({hidden})')
            shot(browser, f'20-{size}-{w}x{h}-{name}')
        # Wide enough, the player bar keeps its three parts side by side on one line.
        parts = [browser.find_element(By.CSS_SELECTOR, f'#player > .{c}').rect for c in ('np', 'transport', 'side')]
        one_line = all(a['x'] + a['width'] <= b['x'] + 1 and a['y'] < b['y'] + b['height'] and b['y'] < a['y'] + a['height']
                       for a, b in zip(parts, parts[1:]))
        check(size == 'phone' or one_line, f'the player bar keeps its parts on one line at {w}x{h}')
    set_size(browser, 'window')
    nav(browser, 'albums')
    view_drawn(browser, 'albums')
    hidden = sidebar_fits(browser)
    check(not hidden, f'in a browser window of 800x600 the whole sidebar is in view, "Output & options" too ({hidden})')
    shot(browser, '20-window-800x457-albums')
    set_size(browser, 'wide')


def part(name, step, *args):
    """Runs one part of the run; a step that cannot go on (an element the page lacks) fails that
    part with its reason, and the run goes on with the next part."""
    try:
        return step(*args)
    except Exception as e:
        print(f'     {name}: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ""}', flush=True)
        check(False, f'the {name} part went to its end')
        return None


def console_problems():
    # The service's own failure answers (a status with its text, shown on the page) are logged by
    # the browser as failed loads; anything else (script errors, refused or blocked requests) counts.
    # The page opened with the wrong key meets refusals it explains (page_address_part).
    answered = 'the server responded with a status of'
    problems = [e for e in CONSOLE if e.get('level') == 'SEVERE'
                and not (e.get('source') == 'network' and answered in e.get('message', ''))
                and f'pagekey={WRONG_KEY}' not in e.get('message', '')]
    for e in CONSOLE:
        if e not in problems and e.get('level') == 'SEVERE':
            print('     service answer:', e.get('message'))
    for e in problems:
        print('     console:', e.get('source'), e.get('message'))
    return problems


# ---------------------------------------------------------------------------------------------

def main():
    work = tempfile.mkdtemp(prefix='harbell-page-')
    # Another harbell on the machine, started first, with a HOME of its own (and no music).
    other_home = os.path.join(work, 'other')
    os.makedirs(os.path.join(other_home, '.config'))
    other = Program(other_home, os.path.join(work, 'other-capture.wav'))
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    albums = make_library(os.path.join(home, 'Music'), work)
    shop = PurchasesService()
    write_settings(home, shop.settings())
    capture = os.path.join(work, 'capture.wav')
    program = Program(home, capture)
    browser = None
    try:
        other_port = other.start()
        port = program.start()
        print(f'     the other harbell listens on {other_port}, the page\'s on {port}', flush=True)
        check(port != other_port, 'the two programs listen on two ports')
        browser = make_browser()
        set_size(browser, 'wide')
        check(open_page(browser, port), 'the page starts and finds the service on the given port')
        # Room for every request of the run in the page's own record of them (checked below).
        browser.execute_script('performance.setResourceTimingBufferSize(100000)')
        check(wait_for(lambda: text(browser, 'connection') == f'Connected · port {port}'), 'the page shows it is connected to its port')
        part('empty library', empty_library_part, browser, program)
        collect_console(browser)
        part('failed add', failed_add_part, browser, other)
        collect_console(browser)
        open_page(browser, port)
        browser.execute_script('performance.setResourceTimingBufferSize(100000)')

        # Add the music folder (the program's chooser is answered with the user's music folder)
        # and watch the albums appear.
        nav(browser, 'add')
        click_retrying(lambda: browser.find_element(By.ID, 'add-folder'))
        shot(browser, '03-add-music')

        def albums_shown():
            nav(browser, 'albums')
            return wait_for(lambda: (lambda names: names if {a[0] for a in ALBUMS} <= set(names) else None)(card_names(browser)), 2)
        filed = wait_for(albums_shown, 90, 1.0)
        if not check(bool(filed), 'the added folder fills the albums view'):
            raise RuntimeError('nothing was filed: the rest of the run needs the library')
        shot(browser, '03-albums')

        # Once the scan has ended, the page (on another view) stops asking for its progress and
        # shows no scan running: it goes on with its other requests (heartbeat, status) and asks
        # for the progress no more.
        def other_requests():
            return browser.execute_script(
                "return performance.getEntriesByType('resource').filter(e => !e.name.includes('/scanGetProgress')).length")

        def quiet():
            if text(browser, 'scan-indicator') != '':
                return False
            asked, others = progress_requests(browser), other_requests()
            wait_for(lambda: other_requests() >= others + 3, 30)
            return progress_requests(browser) == asked and other_requests() >= others + 3
        check(wait_for(quiet, 60, 0.5), 'the page stops watching the scan once it has ended')
        part('scan report', scan_report_part, browser)

        part('library', library_part, browser, program, albums, capture)
        part('equaliser', equaliser_part, browser, program)
        part('modes', modes_part, browser, program, port)
        open_page(browser, port)
        browser.execute_script('performance.setResourceTimingBufferSize(100000)')
        playlist_id, order = part('playlist', playlist_part, browser, program) or (None, None)
        if playlist_id:
            part('rename', rename_part, browser, program, playlist_id)
        part('album to playlist', album_to_playlist_part, browser, program, albums)
        part('late answers', late_answers_part, browser, program)
        part('plurals', plural_part, browser)
        part('icons', icon_glyphs_part, browser)
        part('removal', removal_part, browser, program, albums, home)
        part('output', output_part, browser, program)
        part('purchases', purchases_part, browser, program, shop)
        part('purchases not set up', unconfigured_purchases_part, browser, other)
        part('pairing', pairing_part, browser, program, port)
        part('page address', page_address_part, browser, program)
        open_page(browser, port)
        part('layout', layout_part, browser, port, playlist_id)
        port = part('restart', restart_part, browser, program, other, port) or port
        if order:
            part('restart', playlist_after_restart, browser, program, playlist_id, order)
        shot(browser, '30-after-restart')
        collect_console(browser)
        check(not console_problems(), 'no error in the browser console')
    except Exception as e:  # a step that could not run is a failure of the run, with its reason
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        if browser:
            try:
                collect_console(browser)
            except Exception:
                pass
            browser.quit()
        program.stop()
        other.stop()
        shop.stop()
        if not FAILURES:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('kept for inspection:', work)
    print(f'{len(FAILURES)} failure(s)')
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
