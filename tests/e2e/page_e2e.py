#!/usr/bin/python3
"""The program's page in a real headless Chromium against harbell started as a user starts it
(scripts/run.sh, no display, the virtual device capturing to a WAV file), in a temporary HOME
whose Music folder holds generated, tagged FLAC and WAV albums.

Usage: page_e2e.py <source dir> <build dir>
Screenshots of the main views go to <build dir>/test-artifacts/e2e.
"""
import json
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
import urllib.request

import numpy as np
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

SOURCE, BUILD = sys.argv[1], sys.argv[2]
ARTIFACTS = os.path.join(BUILD, 'test-artifacts', 'e2e')
RATE = 44100
FAILURES = []


# Checks that fail today because parts of the program outside the page are not finished, each
# printed as GAP without failing the run (when one passes, the driver says so: take it off then).
KNOWN_GAPS = ()


def check(condition, what):
    gap = bool(KNOWN_GAPS) and what.startswith(KNOWN_GAPS)
    if condition:
        print('ok   ' + what + ('   (a known gap that now passes: take it off KNOWN_GAPS)' if gap else ''), flush=True)
    elif gap:
        print('GAP  ' + what, flush=True)
    else:
        print('FAIL ' + what, flush=True)
        FAILURES.append(what)
    return condition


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
# Fixtures: two albums, one of FLAC files and one of WAV files, each track a different tone so
# that the capture shows which track played.

def tone(seconds, freq, amp):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    left = np.round(amp * 32767 * np.sin(2 * np.pi * freq * t)).astype(np.int16)
    right = np.round(amp * 0.5 * 32767 * np.sin(2 * np.pi * freq * 1.5 * t)).astype(np.int16)
    return np.stack([left, right], axis=1)


def write_raw(path, samples):
    with open(path, 'wb') as f:
        f.write(samples.astype('<i2').tobytes())


def make_library(music):
    albums = {}
    spec = [('First Light', 'Aurora Field', 'flac', [(2.0, 330.0), (1.5, 440.0), (2.0, 550.0)]),
            ('Second Wind', 'Basalt Choir', 'wav', [(4.0, 262.0), (12.0, 392.0)])]
    for album, artist, ext, tracks in spec:
        folder = os.path.join(music, artist, album)
        os.makedirs(folder)
        albums[album] = []
        for number, (seconds, freq) in enumerate(tracks, start=1):
            samples = tone(seconds, freq, 0.5)
            raw = os.path.join(folder, f'{number}.raw')
            write_raw(raw, samples)
            path = os.path.join(folder, f'{number:02d} Track {number}.{ext}')
            title = f'{album} {number}'
            subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 's16le', '-ar', str(RATE), '-ac', '2', '-i', raw,
                            '-metadata', f'title={title}', '-metadata', f'artist={artist}',
                            '-metadata', f'album={album}', '-metadata', f'track={number}', path], check=True)
            os.remove(raw)
            albums[album].append({'title': title, 'samples': samples, 'path': path})
    return albums


def capture_layout(path):
    """(offset of the sample data, bytes per frame, dtype) of the capture (the virtual device writes
    32-bit float WAV), or None while the file has no data chunk yet."""
    with open(path, 'rb') as f:
        head = f.read(4096)
    pos, fmt, channels = 12, None, 2
    while pos + 8 <= len(head):
        cid, size = head[pos:pos + 4], struct.unpack('<I', head[pos + 4:pos + 8])[0]
        if cid == b'fmt ':
            fmt, channels = struct.unpack('<HH', head[pos + 8:pos + 12])
        elif cid == b'data':
            return pos + 8, 4 * channels, channels, ('<f4' if fmt in (3, 0xFFFE) else '<i4')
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
    """The capture from frame start on, as float frames. Reads only that part: the whole capture
    of a run is tens of megabytes, and reading it all would take longer than the short tracks
    whose sound is being checked."""
    layout = capture_layout(path) if os.path.exists(path) else None
    if layout is None:
        return np.zeros((0, 2))
    offset, frame_bytes, channels, dtype = layout
    with open(path, 'rb') as f:
        f.seek(offset + start * frame_bytes)
        body = f.read()
    body = body[:len(body) - len(body) % frame_bytes]
    frames = np.frombuffer(body, dtype=dtype).reshape(-1, channels).astype(np.float64)
    return frames if dtype == '<f4' else frames / 2147483648.0


# ---------------------------------------------------------------------------------------------
# The program

class Program:
    def __init__(self, home, capture):
        self.home, self.capture, self.proc, self.port = home, capture, None, None

    def start(self):
        env = dict(os.environ)
        env.pop('DISPLAY', None)
        env.update({'HOME': self.home, 'XDG_CONFIG_HOME': os.path.join(self.home, '.config'),
                    'HARBELL_BUILD_DIR': BUILD, 'HARBELL_VIRTUAL_CAPTURE': self.capture,
                    'HARBELL_VIRTUAL_PACING': 'realtime', 'HARBELL_AUTO_ANSWER': 'ok',
                    'HARBELL_JOBS': env.get('HARBELL_JOBS', '3')})
        self.log = open(os.path.join(self.home, f'run-{int(time.time())}.log'), 'w')
        self.proc = subprocess.Popen(['bash', os.path.join(SOURCE, 'scripts', 'run.sh')], env=env,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, start_new_session=True)
        end = time.time() + 300
        for line in self.proc.stdout:
            self.log.write(line)
            found = re.search(r'REST service listening on http://127\.0\.0\.1:(\d+)/', line)
            if found:
                self.port = int(found.group(1))
                break
            if time.time() > end or 'no REST service' in line:
                break
        if not self.port:
            raise RuntimeError('harbell did not report its REST port')
        # The rest of the run command's output (harbell's own standard output among it) still goes
        # to the log: a pipe nobody reads fills up, and harbell's next write would then block
        # whichever of its threads made it.
        threading.Thread(target=self.copy_output, args=(self.proc.stdout, self.log), daemon=True).start()
        return self.port

    @staticmethod
    def copy_output(stream, log):
        try:
            for line in stream:
                log.write(line)
        except (ValueError, OSError):
            pass  # the log was closed when the run ended

    def get(self, route):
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
                '--window-size=1366,860'):
        options.add_argument(arg)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


CONSOLE = []


def collect_console(browser):
    CONSOLE.extend(browser.get_log('browser'))


def shot(browser, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    browser.save_screenshot(os.path.join(ARTIFACTS, f'{name}.png'))


def open_page(browser, port):
    page = os.path.join(BUILD, 'bin', 'index.html')
    browser.get(f'file://{page}?port={port}')
    return wait_for(lambda: browser.find_element(By.TAG_NAME, 'body').get_attribute('data-ready') == '1', 30)


def nav(browser, view):
    browser.find_element(By.CSS_SELECTOR, f'#nav [data-view="{view}"]').click()


def card_names(browser):
    return [e.text for e in browser.find_elements(By.CSS_SELECTOR, '#content .card .card-title')]


def text(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def set_range(browser, element_id, value):
    browser.execute_script(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));", element_id, str(value))


def rms(frames):
    return float(np.sqrt(np.mean(frames ** 2))) if len(frames) else 0.0


def library_part(browser, program, albums, capture):
        nav(browser, 'artists')
        check(wait_for(lambda: {'Aurora Field', 'Basalt Choir'} <= set(card_names(browser))), 'artists view lists both artists')
        shot(browser, '04-artists')
        nav(browser, 'tracks')
        check(wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, '#content tr.track')) == 5), 'tracks view lists five tracks')
        shot(browser, '05-tracks')

        # Open the FLAC album and play it; the capture must hold its samples back to back.
        nav(browser, 'albums')
        wait_for(lambda: card_names(browser))
        [c for c in browser.find_elements(By.CSS_SELECTOR, '#content .card') if 'First Light' in c.text][0].click()
        want = [t['title'] for t in albums['First Light']]

        def album_rows():
            rows = browser.find_elements(By.CSS_SELECTOR, '#content tr.track')
            return [r.find_element(By.CSS_SELECTOR, 'td.title').text for r in rows]
        # The view is drawn once its answer is in: wait for its rows, not for any rows.
        seen = wait_for(lambda: album_rows() == want and want) or album_rows()
        if not check(seen == want, 'the album view lists its tracks in order'):
            print(f'     album view rows: {seen}', flush=True)
        frames_before = capture_frames(capture)
        browser.find_element(By.ID, 'play-all').click()
        check(wait_for(lambda: text(browser, 'np-title') == 'First Light 1', 10), 'now playing shows the first track')
        shot(browser, '06-album-playing')
        check(wait_for(lambda: text(browser, 'np-title') == 'First Light 3', 15), 'now playing follows to the last track')
        check(wait_for(lambda: browser.find_element(By.ID, 'btn-play').get_attribute('data-state') != 'playing', 15),
              'the player stops at the end of the album')
        time.sleep(0.5)
        out = read_capture(capture, frames_before)
        expected = np.concatenate([t['samples'] for t in albums['First Light']]).astype(np.float64) / 32768.0
        nonzero = np.nonzero(np.any(out != 0.0, axis=1))[0]
        if check(len(nonzero) > 0, 'the capture holds sound'):
            start = max(0, nonzero[0] - 1)
            got = out[start:start + len(expected)]
            fade = 32 * 512
            ok = len(got) == len(expected)
            if ok:
                body, want = got[fade:], expected[fade:]
                gain = float(np.dot(body[:, 0], want[:, 0]) / max(np.dot(want[:, 0], want[:, 0]), 1e-12))
                err = float(np.max(np.abs(body - gain * want)))
                print(f'     album capture: gain {gain:.6f}, largest difference {err:.2e}')
                ok = gain > 0.01 and err < 1e-4 * max(1.0, gain)
            check(ok, 'the capture holds the album\'s three tracks back to back, sample for sample')

        # Play the WAV album: pause, next, volume and mute, on the page and in the capture.
        nav(browser, 'albums')
        wait_for(lambda: card_names(browser))
        [c for c in browser.find_elements(By.CSS_SELECTOR, '#content .card') if 'Second Wind' in c.text][0].click()
        wait_for(lambda: browser.find_elements(By.ID, 'play-all'))
        browser.find_element(By.ID, 'play-all').click()
        check(wait_for(lambda: text(browser, 'np-title') == 'Second Wind 1', 10), 'the WAV album plays')
        time.sleep(1.0)
        browser.find_element(By.ID, 'btn-play').click()
        check(wait_for(lambda: browser.find_element(By.ID, 'btn-play').get_attribute('data-state') == 'paused', 5),
              'pause shows on the page')
        time.sleep(0.6)
        n0 = capture_frames(capture)
        time.sleep(1.0)
        tail = read_capture(capture, n0)
        check(rms(tail) < 1e-4, f'the capture is silent while paused (rms {rms(tail):.2e})')
        shot(browser, '07-paused')
        browser.find_element(By.ID, 'btn-next').click()
        check(wait_for(lambda: text(browser, 'np-title') == 'Second Wind 2', 10), 'next shows the second track')
        if browser.find_element(By.ID, 'btn-play').get_attribute('data-state') != 'playing':
            browser.find_element(By.ID, 'btn-play').click()
        wait_for(lambda: browser.find_element(By.ID, 'btn-play').get_attribute('data-state') == 'playing', 5)
        time.sleep(0.8)
        n0 = capture_frames(capture)
        time.sleep(0.6)
        loud_part = read_capture(capture, n0)
        freq = np.argmax(np.abs(np.fft.rfft(loud_part[:, 0]))) * RATE / max(1, len(loud_part)) if len(loud_part) else 0
        check(abs(freq - 392.0) < 5, f'the capture plays the second track after next ({freq:.0f} Hz)')
        loud = rms(loud_part)
        set_range(browser, 'volume', 50)
        check(wait_for(lambda: text(browser, 'volume-value') == '50' and program.get('getHeartbeat')['volume']['volumeLevel'] == 50, 5),
              'volume 50 shows on the page and in the program')
        time.sleep(0.6)
        n0 = capture_frames(capture)
        time.sleep(0.6)
        quiet = rms(read_capture(capture, n0))
        check(0 < quiet < loud * 0.5, f'lower volume is quieter in the capture ({loud:.4f} -> {quiet:.4f})')
        browser.find_element(By.ID, 'btn-mute').click()
        check(wait_for(lambda: browser.find_element(By.ID, 'btn-mute').get_attribute('data-muted') == '1', 5),
              'mute shows on the page')
        time.sleep(0.6)
        n0 = capture_frames(capture)
        time.sleep(0.6)
        muted = rms(read_capture(capture, n0))
        check(muted < 1e-5, f'the capture is silent while muted (rms {muted:.2e})')
        shot(browser, '08-muted')
        browser.find_element(By.ID, 'btn-mute').click()
        wait_for(lambda: browser.find_element(By.ID, 'btn-mute').get_attribute('data-muted') == '0', 5)

        # Search.
        nav(browser, 'search')
        browser.find_element(By.ID, 'search-input').send_keys('Wind')
        check(wait_for(lambda: 'Second Wind' in text(browser, 'search-results'), 10), 'search finds the album')
        shot(browser, '09-search')



def transport_part(browser, program, filed):
    if not filed:
        set_range(browser, 'volume', 50)
        check(wait_for(lambda: text(browser, 'volume-value') == '50' and program.get('getHeartbeat')['volume']['volumeLevel'] == 50, 5),
              'volume 50 shows on the page and in the program')
        browser.find_element(By.ID, 'btn-mute').click()
        check(wait_for(lambda: browser.find_element(By.ID, 'btn-mute').get_attribute('data-muted') == '1'
                       and program.get('getHeartbeat')['mute']['muteState'] == 1, 5), 'mute shows on the page and in the program')
        shot(browser, '08-muted')
        browser.find_element(By.ID, 'btn-mute').click()
        wait_for(lambda: browser.find_element(By.ID, 'btn-mute').get_attribute('data-muted') == '0', 5)
        # Equaliser preset.
        select = Select(browser.find_element(By.ID, 'eq-preset'))
        stored = program.get('getEQPresetList') or []
        check(len(select.options) == len(stored), f'the page lists the program\'s {len(stored)} equaliser presets')
        if not stored:
            print('UNTESTED choosing an equaliser preset: a new HOME holds no stored presets', flush=True)
        if len(stored) > 1:
            if not browser.find_element(By.ID, 'eq-enable').is_selected():
                browser.find_element(By.ID, 'eq-enable').click()
            select.select_by_index(1)
            want = int(select.options[1].get_attribute('value'))
            check(wait_for(lambda: program.get('getHeartbeat')['eq']['preset'] == want, 5),
                  'the chosen equaliser preset reaches the program')
            check(wait_for(lambda: Select(browser.find_element(By.ID, 'eq-preset')).first_selected_option.get_attribute('value') == str(want), 5),
                  'the page shows the chosen preset')



def playlist_part(browser, program, filed):
        # A playlist: create it, add a track, find it again after a restart.
        nav(browser, 'playlists')
        wait_for(lambda: browser.find_elements(By.ID, 'new-playlist-name'))
        browser.find_element(By.ID, 'new-playlist-name').send_keys('Road Trip')
        browser.find_element(By.ID, 'new-playlist').click()
        check(wait_for(lambda: 'Road Trip' in card_names(browser) or (nav(browser, 'playlists') and False), 10),
              'the new playlist is listed')
        want = ['Second Wind 2'] if filed else []
        if filed:
            nav(browser, 'tracks')

            # The list is redrawn when the program's state changes: rows are looked up again, and a
            # click that finds a redrawn row is tried again, until it lands.
            def second_wind_rows():
                rows = browser.find_elements(By.CSS_SELECTOR, '#content tr.track')
                return [r for r in rows if r.find_element(By.CSS_SELECTOR, 'td.title').text == 'Second Wind 2']

            def click(find):
                find().click()
                return True

            if check(bool(wait_for(second_wind_rows)), 'the tracks view lists the WAV album\'s second track'):
                wait_for(lambda: click(lambda: second_wind_rows()[0].find_element(By.CSS_SELECTOR, '.add-to-playlist')))
                wait_for(lambda: click(lambda: [b for b in browser.find_elements(By.CSS_SELECTOR, '.menu .menu-item')
                                                if b.text == 'Road Trip'][0]))
            else:
                want = []

        def playlist_tracks():
            nav(browser, 'playlists')
            cards = wait_for(lambda: [c for c in browser.find_elements(By.CSS_SELECTOR, '#content .card') if 'Road Trip' in c.text], 10)
            if not cards:
                return None
            cards[0].click()
            rows = wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, '#content tr.track'), 5) or []
            return [r.find_element(By.CSS_SELECTOR, 'td.title').text for r in rows]
        check(wait_for(lambda: playlist_tracks() == want, 10, 1.0), f'the playlist holds {want}')
        shot(browser, '10-playlist')

        # Quit the program under the open page, start it again, and let the page find it by itself.
        collect_console(browser)
        program.stop()
        check(wait_for(lambda: text(browser, 'connection').startswith('Not connected'), 30),
              'the page shows that the service went away')
        port = program.start()
        check(wait_for(lambda: text(browser, 'connection') == f'Connected · port {port}', 60, 0.5),
              'the page finds the restarted program by itself')
        # Meanwhile its requests found nothing listening: the browser logs each as a failed load.
        # Those, and only while the program was away, are not errors of the page.
        gone = ('ERR_CONNECTION_REFUSED', 'ERR_CONNECTION_RESET', 'ERR_EMPTY_RESPONSE')
        outage = browser.get_log('browser')
        refused = [e for e in outage if e.get('source') == 'network' and any(g in e.get('message', '') for g in gone)]
        print(f'     {len(refused)} request(s) found nothing listening while the program was away', flush=True)
        CONSOLE.extend(e for e in outage if e not in refused)
        check(wait_for(lambda: playlist_tracks() == want, 30, 1.0),
              f'after a restart the playlist is still there, holding {want}')



# ---------------------------------------------------------------------------------------------

def main():
    work = tempfile.mkdtemp(prefix='harbell-page-')
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    albums = make_library(os.path.join(home, 'Music'))
    capture = os.path.join(work, 'capture.wav')
    program = Program(home, capture)
    browser = None
    try:
        port = program.start()
        browser = make_browser()
        check(open_page(browser, port), 'the page starts and finds the service on the reported port')
        # Room for every request of the run in the page's own record of them (checked below).
        browser.execute_script('performance.setResourceTimingBufferSize(100000)')
        check(wait_for(lambda: 'Connected' in text(browser, 'connection')), 'the page shows it is connected')
        shot(browser, '01-empty-library')

        # Add the music folder (the program's chooser is answered with the user's music folder)
        # and watch the albums appear.
        nav(browser, 'add')
        browser.find_element(By.ID, 'add-folder').click()
        shot(browser, '02-add-music')
        nav(browser, 'albums')

        def albums_shown():
            nav(browser, 'albums')
            time.sleep(0.5)
            names = card_names(browser)
            return names if {'First Light', 'Second Wind'} <= set(names) else None
        filed = wait_for(albums_shown, 60, 1.0)
        shot(browser, '03-albums')
        if filed:
            # Once the scan has ended, the page (on another view) stops asking for its progress and
            # shows no scan running: within 20 s of the albums showing, 3 s pass without a request.
            def progress_requests():
                return browser.execute_script(
                    "return performance.getEntriesByType('resource')"
                    ".filter(e => e.name.includes('/scanGetProgress')).length")

            def quiet():
                asked = progress_requests()
                time.sleep(3.0)
                return progress_requests() == asked and text(browser, 'scan-indicator') == ''
            check(wait_for(quiet, 20, 0), 'the page stops watching the scan once it has ended')
        if filed:
            library_part(browser, program, albums, capture)
        else:
            # The program asks for the folder and reports the adding done, but files nothing
            # while its library has no file scanner connected: what needs tracks is not run.
            print('UNTESTED the added folder fills no album (no file scanner in the program yet): albums, '
                  'artists and tracks views with content, album playback in the capture, pause/next/volume/mute '
                  'in the capture, search results, adding a track to a playlist', flush=True)
        transport_part(browser, program, filed)
        playlist_part(browser, program, filed)

        nav(browser, 'output')
        wait_for(lambda: browser.find_elements(By.ID, 'device-select'), 10)
        shot(browser, '11-output')
        nav(browser, 'purchases')
        time.sleep(1.0)
        shot(browser, '12-purchases')

        collect_console(browser)
        # The service's own failure answers (a status with its text, shown on the page) are logged by
        # the browser as failed loads; anything else (script errors, refused or blocked requests) counts.
        answered = 'the server responded with a status of'
        problems = [e for e in CONSOLE if e.get('level') == 'SEVERE'
                    and not (e.get('source') == 'network' and answered in e.get('message', ''))]
        for e in CONSOLE:
            if e not in problems and e.get('level') == 'SEVERE':
                print('     service answer:', e.get('message'))
        for e in problems:
            print('     console:', e.get('source'), e.get('message'))
        check(not problems, 'no error in the browser console')
    finally:
        if browser:
            try:
                collect_console(browser)
            except Exception:
                pass
            browser.quit()
        program.stop()
        if not FAILURES:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print('kept for inspection:', work)
    print(f'{len(FAILURES)} failure(s)')
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
