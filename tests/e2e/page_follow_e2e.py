#!/usr/bin/env python3
"""What the page shows of a library and a program that change under it, in a real headless
Chromium against harbell started by the run command, with a second client changing things over
REST as a remote app does: a track whose file is gone is shown so and is not played; an open
playlist that a remote empties and deletes, and the albums view while a rescan adds an album,
follow by themselves; the remove dialog says what a rescan gives back, and the program does that;
the footer names the file's own rate while the output plays another; a page whose origin the
program refuses says so, not that its key is wrong; a page left open finds the program again when
it restarts (how soon after its first answer is shown), and on the next port of its range when
its own port was taken while it restarted. Arguments: the source
tree and the build tree."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (reads the same two arguments)
from page_e2e import By, check, wait_for  # noqa: E402
import stranger_harness as sh  # noqa: E402  (the end of a driver's run)

# album, artist, [(title, seconds, freq)]
ALBUMS = [('Kept Songs', 'Ivy Lane', [('Keeper One', 1.0, 300.0), ('Keeper Two', 1.0, 350.0)]),
          ('Fading', 'Moss Hill', [('Still Here', 1.0, 400.0), ('Soon Gone', 1.0, 450.0)]),
          # Long enough to outlast every wait while it plays.
          ('Long Play', 'Reed Bank', [('Long Tone', 90.0, 220.0)])]
LATE_ALBUM = ('Late Arrival', 'Fern Row', [('Latecomer', 1.0, 500.0)])


def make_album(music, album, artist, tracks):
    folder = os.path.join(music, artist, album)
    os.makedirs(folder)
    paths = {}
    for number, (title, seconds, freq) in enumerate(tracks, 1):
        raw = os.path.join(folder, f'{number}.raw')
        with open(raw, 'wb') as f:
            f.write(pe.tone(seconds, freq, 0.2).tobytes())
        path = os.path.join(folder, f'{number:02d} {title}.flac')
        subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 's16le', '-ar', str(pe.RATE), '-ac', '2', '-i', raw,
                        '-metadata', f'title={title}', '-metadata', f'artist={artist}', '-metadata', f'album={album}',
                        '-metadata', f'track={number}', path], check=True)
        os.remove(raw)
        paths[title] = path
    return paths


def get(program, route, timeout=10):
    """A request of the second client (a script on this computer: the page key, no client name)."""
    route += ('&' if '?' in route else '?') + f'pagekey={pe.PAGE_KEYS.get(program.port, "")}'
    with urllib.request.urlopen(f'http://127.0.0.1:{program.port}/{route}', timeout=timeout) as reply:
        text = reply.read().decode()
        return json.loads(text) if text else None


def rescan(program):
    """The second client's rescan of the music folders; answered once it has ended."""
    return get(program, 'scan?which=local', 300)


def tracks_of(program):
    return {t['name']: t for t in get(program, 'getLibrary?id=40&index=0&count=1000&sortBy=0&reverseSort=0')['tracks']}


def albums_of(program):
    return [a['name'] for a in get(program, 'getLibrary?id=42&index=0&count=1000&sortBy=2&reverseSort=0')['tracks']]


def row_of(browser, title):
    """(classes, play button enabled) of the row whose title begins with title, or None."""
    return browser.execute_script(
        "const r = [...document.querySelectorAll('#content tr.track')]"
        ".find(r => r.querySelector('td.title').innerText.trim().startsWith(arguments[0]));"
        "return r ? [r.className, !r.querySelector('.row-play').disabled] : null;", title)


def unavailable_part(browser, program, paths):
    """A track whose file was deleted: the program says "available" "0", the page shows it so."""
    os.remove(paths['Soon Gone'])
    rescan(program)
    check(tracks_of(program)['Soon Gone'].get('available') == '0', 'the program says the gone file\'s track is unavailable')
    pe.open_card(browser, 'albums', 'Fading')
    gone = wait_for(lambda: row_of(browser, 'Soon Gone'), 15)
    here = row_of(browser, 'Still Here')
    check(bool(gone) and 'unavailable' in gone[0] and not gone[1],
          f'the page shows the track whose file is gone as unavailable, not playable ({gone})')
    check(bool(here) and 'unavailable' not in here[0] and here[1], f'the track whose file is there is shown as before ({here})')
    pe.nav(browser, 'tracks')
    listed = wait_for(lambda: row_of(browser, 'Soon Gone'), 15)
    check(bool(listed) and 'unavailable' in listed[0], f'the tracks view shows it unavailable too ({listed})')
    pe.shot(browser, 'follow-01-unavailable')


def playlist_follows_part(browser, program):
    """A playlist open on the page, emptied and then deleted by a remote."""
    created = get(program, 'createPlaylist?name=Road%20Songs')
    playlist = [p for p in created if p.get('name') == 'Road Songs'][0]['id']
    keeper = tracks_of(program)['Keeper One']['id']
    get(program, f'addItemToPlaylist?playlistUuid={playlist}&itemUuid={keeper}')
    pe.open_card(browser, 'playlists', 'Road Songs')
    check(wait_for(lambda: pe.rows(browser) == ['Keeper One'], 15), f'the playlist is open with its track ({pe.rows(browser)})')
    get(program, f'removeItemFromPlaylist?playlistUuid={playlist}&itemUuid={keeper}')
    check(wait_for(lambda: not pe.rows(browser) and 'No tracks' in pe.text(browser, 'content'), 30),
          f'the open playlist follows a remote that empties it ({pe.rows(browser)})')
    get(program, f'deletePlaylist?uuid={playlist}')
    check(wait_for(lambda: pe.text(browser, 'view-title') == 'Playlists' and 'Road Songs' not in pe.card_names(browser), 30),
          f'the page leaves a playlist a remote deleted ("{pe.text(browser, "view-title")}", {pe.card_names(browser)})')
    check(any('"Road Songs" is no longer in the library' in t for t in pe.toasts(browser)),
          f'the page says the playlist has gone ({pe.toasts(browser)})')


def albums_follow_part(browser, program, music):
    """The albums view while a rescan (another client's) adds an album."""
    pe.nav(browser, 'albums')
    before = wait_for(lambda: pe.card_names(browser), 15) or []
    make_album(music, *LATE_ALBUM)
    rescan(program)
    check(LATE_ALBUM[0] in albums_of(program), 'the rescan filed the new album')
    check(wait_for(lambda: LATE_ALBUM[0] in pe.card_names(browser), 30),
          f'the albums view shows the album a rescan added ({before} -> {pe.card_names(browser)})')
    check(wait_for(lambda: pe.text(browser, 'view-subtitle') == f'{len(before) + 1} albums', 10),
          f'and counts it ("{pe.text(browser, "view-subtitle")}")')


def removal_part(browser, program):
    """The remove dialog says what happens to the playlists, and the program does that."""
    created = get(program, 'createPlaylist?name=Keepers')
    playlist = [p for p in created if p.get('name') == 'Keepers'][0]['id']
    keeper = tracks_of(program)['Keeper One']['id']
    get(program, f'addItemToPlaylist?playlistUuid={playlist}&itemUuid={keeper}')
    pe.open_card(browser, 'albums', 'Kept Songs')
    wait_for(lambda: pe.rows(browser), 15)
    pe.click_retrying(lambda: browser.find_element(By.ID, 'remove-album'))
    said = wait_for(lambda: browser.find_element(By.CSS_SELECTOR, '.dialog-text').text, 10) or ''
    check('leave every playlist' in said and 'not into those playlists' in said,
          f'the remove dialog says that the tracks leave their playlists and do not come back into them ({said!r})')
    pe.click_retrying(lambda: browser.find_element(By.ID, 'remove-keep'))
    check(wait_for(lambda: 'Kept Songs' not in albums_of(program), 15), 'the album is removed, its files kept')
    rescan(program)
    back = tracks_of(program).get('Keeper One')
    listed = get(program, f'library/playlist?id={playlist}')['library']['tracks']
    check(bool(back) and back['id'] == keeper and not listed,
          f'the rescan brings the track back into the library, not into its playlist, as the dialog said ({listed})')


def format_part(browser, program):
    """Upsampled, the footer names the file's rate as the format's and the output's as the output's."""
    get(program, 'getOptions')
    get(program, 'setOptions?upSample=1')
    pe.open_card(browser, 'albums', 'Long Play')
    pe.click_retrying(lambda: browser.find_element(By.ID, 'play-all'))
    device = lambda: str(get(program, 'getHeartbeat')['playState'].get('deviceSampleRate'))
    played = wait_for(lambda: device() == '176400' and pe.text(browser, 'np-device') == 'Output 176.4 kHz', 40)
    check(played, f'the output plays the 44.1 kHz file at 176.4 kHz ("{device()}", "{pe.text(browser, "np-device")}")')
    check(wait_for(lambda: pe.text(browser, 'np-format').endswith(' · 44.1 kHz'), 15),
          f'the footer\'s format names the file\'s own rate ("{pe.text(browser, "np-format")}")')
    pe.shot(browser, 'follow-02-upsampled')
    get(program, 'setPlayState?state=0')
    get(program, 'setOptions?upSample=0')


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PageServer:
    """A folder served over HTTP: the page's, from a place the program does not open it from, or an
    empty one on a port of the program's range, holding it as another program would."""

    def __init__(self, folder, port=0, address='127.0.0.1'):
        handler = lambda *a, **kw: QuietHandler(*a, directory=folder, **kw)
        self.server = http.server.ThreadingHTTPServer((address, port), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def origin_part(browser, program):
    """A page opened from a place the program refuses says that, and a wrong key says that instead."""
    server = PageServer(pe.PAGE_DIR)
    try:
        key = pe.PAGE_KEYS[program.port]
        seen = {}
        for what, pagekey in (('origin', key), ('key', '0' * 32)):
            browser.get(f'http://127.0.0.1:{server.port}/index.html?port={program.port}&pagekey={pagekey}')
            seen[what] = wait_for(lambda: pe.text(browser, 'key-problem'), 30) or ''
        check('refuses pages opened from http://127.0.0.1:' in seen['origin'] and 'key' in seen['origin']
              and 'does not take this page\'s key' not in seen['origin'],
              f'a page whose origin the program refuses says so, not that its key is wrong ("{seen["origin"]}")')
        check('does not take this page\'s key' in seen['key'],
              f'a page whose key the program refuses says that ("{seen["key"]}")')
        pe.shot(browser, 'follow-03-origin-refused')
    finally:
        server.stop()
        browser.get('about:blank')
        browser.get_log('browser')  # the refusals met are what the page explains


def restart_part(browser, program):
    """The program quits and starts again on its own port: the page left open finds it within a
    moment of its first answer (the time is shown, not checked), having looked at a steady pace
    while nothing listened there."""
    pe.open_page(browser, program.port)
    old = program.port
    check(pe.wait_connected(browser, old), f'the page is connected to port {old}')
    program.stop()
    check(wait_for(lambda: pe.text(browser, 'connection').startswith('Waiting for harbell'), 30),
          f'the page says it waits for harbell ("{pe.text(browser, "connection")}")')
    new = program.start()  # back once the run command found its service answering
    answered = time.time()
    found = wait_for(lambda: pe.text(browser, 'connection').startswith(f'Connected · port {new}'), 90, 0.05)
    print(f'time the page found the restarted harbell {time.time() - answered:.2f} s after it answered', flush=True)
    check(found, f'the page left open finds the restarted program ("{pe.text(browser, "connection")}")')
    # The pauses the page takes between its looks after so many failed ones, while nothing listens
    # on its port (a refused connection on this computer costs nothing): they do not grow.
    pauses = browser.execute_script(
        'const api = new HarbellApi.Api();'
        'return api.lookPause ? [0, 1, 2, 3, 4, 6, 10, 50].map((n) => api.lookPause(n)) : null;')
    check(pauses is not None and max(pauses) <= 1500,
          f'while nothing listens on its port the page looks at least every 1.5 s ({pauses})')
    pe.nav(browser, 'albums')
    check(wait_for(lambda: 'Long Play' in pe.card_names(browser), 30), 'the page shows the library again')


def moved_port_part(browser, program):
    """The program restarts while its port is held by something else: it takes the next free one of
    its range, and the page left open finds it there with the same key."""
    pe.open_page(browser, program.port)
    old = program.port
    check(pe.wait_connected(browser, old), f'the page is connected to port {old}')
    program.stop()
    empty = os.path.join(program.home, 'empty')
    os.makedirs(empty, exist_ok=True)
    holder = PageServer(empty, old, '0.0.0.0')
    try:
        new = program.start()
        check(new != old, f'the program took another port while {old} was held ({new})')
        moved = wait_for(lambda: pe.text(browser, 'connection').startswith(f'Connected · port {new}'), 90, 0.5)
        check(moved, f'the page left open finds the program on port {new} ("{pe.text(browser, "connection")}")')
        check(f'moved there from port {old}' in pe.text(browser, 'connection'), 'and says it moved')
        pe.nav(browser, 'albums')
        check(wait_for(lambda: 'Long Play' in pe.card_names(browser), 30), 'the page shows the library from there')
        pe.shot(browser, 'follow-04-moved-port')
    finally:
        holder.stop()
        browser.get('about:blank')
        browser.get_log('browser')  # the page met the held port and looked through the range


def main():
    work = tempfile.mkdtemp(prefix='harbell-follow-')
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    music = os.path.join(home, 'Music')
    paths = {}
    for album, artist, tracks in ALBUMS:
        paths.update(make_album(music, album, artist, tracks))
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    browser = None
    try:
        program.start()
        rescan(program)
        check(set(a[0] for a in ALBUMS) <= set(albums_of(program)), 'the music folder is in the library')
        browser = pe.make_browser()
        pe.set_size(browser, 'wide')
        check(pe.open_page(browser, program.port), 'the page starts')
        for name, step, args in (('unavailable', unavailable_part, (browser, program, paths)),
                                 ('playlist follows', playlist_follows_part, (browser, program)),
                                 ('albums follow', albums_follow_part, (browser, program, music)),
                                 ('removal', removal_part, (browser, program)),
                                 ('format', format_part, (browser, program))):
            pe.part(name, step, *args)
        pe.collect_console(browser)
        check(not pe.console_problems(), 'no error in the browser console')
        pe.part('origin', origin_part, browser, program)
        pe.part('restart', restart_part, browser, program)
        pe.part('moved port', moved_port_part, browser, program)
    except Exception as e:  # a step that could not run is a failure of the run, with its reason
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        if browser:
            browser.quit()
        program.stop()
    return sh.finish(work)


if __name__ == '__main__':
    sys.exit(main())
