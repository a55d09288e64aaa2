#!/usr/bin/env python3
"""Adding and rescanning music from the page, in a real headless Chromium, against harbell started
by the run command: the add is answered while the program's chooser is still open on its screen
(the page says what it waits for, and never that the program is gone), and the rescan looks
through every folder the user added, also after a restart and without a ~/Music folder, bringing
back an album removed with its files kept; with none of its folders there, the rescan's refusal
says so. Arguments: the source tree and the build tree."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (reads the same two arguments)
from page_e2e import By, check, wait_for  # noqa: E402
import stranger_harness as sh  # noqa: E402  (the end of a driver's run)

ALBUM, ARTIST = 'Far Field', 'Hollow Pines'
TITLES = ['Far One', 'Far Two']


def make_album(root):
    """Two short FLAC tracks of one album in root/<artist>/<album>."""
    folder = os.path.join(root, ARTIST, ALBUM)
    os.makedirs(folder)
    for number, title in enumerate(TITLES, 1):
        raw = os.path.join(root, f'{number}.raw')
        with open(raw, 'wb') as f:
            f.write(pe.tone(1.0, 300.0 + 100 * number, 0.5).tobytes())
        subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 's16le', '-ar', str(pe.RATE), '-ac', '2', '-i', raw,
                        '-metadata', f'title={title}', '-metadata', f'artist={ARTIST}', '-metadata', f'album={ALBUM}',
                        '-metadata', f'track={number}', os.path.join(folder, f'{number:02d} {title}.flac')], check=True)
        os.remove(raw)


class AskingProgram(pe.Program):
    """A harbell whose choosers wait for a user, as they do on a desktop (no automatic answer)."""

    def start(self):
        real = subprocess.Popen

        def popen(args, env=None, **kw):
            env = dict(env or os.environ)
            env.pop('HARBELL_AUTO_ANSWER', None)
            return real(args, env=env, **kw)
        subprocess.Popen = popen
        try:
            return super().start()
        finally:
            subprocess.Popen = real


def albums_of(program):
    return [a['name'] for a in program.get('getLibrary?id=42&index=0&count=100&sortBy=2&reverseSort=0')['tracks']]


def track_ids(program):
    return {t['name']: t['id'] for t in program.get('getLibrary?id=40&index=0&count=1000&sortBy=0&reverseSort=0')['tracks']}


def shown_problem(browser):
    shown = [e for e in browser.find_elements(By.ID, 'scan-problem') if e.is_displayed()]
    return shown[0].text if shown else ''


def open_add_view(browser, program):
    pe.open_page(browser, program.port)
    browser.execute_script('performance.setResourceTimingBufferSize(100000)')
    pe.nav(browser, 'add')


def chooser_open_part(browser, work):
    """The add with a chooser the user has not answered yet."""
    home = os.path.join(work, 'asking')
    os.makedirs(os.path.join(home, '.config'))
    program = AskingProgram(home, os.path.join(work, 'asking.wav'))
    try:
        program.start()
        open_add_view(browser, program)
        pe.click_retrying(lambda: browser.find_element(By.ID, 'add-folder'))
        answered = ("return performance.getEntriesByType('resource')"
                    ".filter(e => e.name.includes('/addToLibrary') && e.responseEnd > 0).length")
        check(wait_for(lambda: browser.execute_script(answered) >= 1, 10),
              'the add is answered while the program\'s chooser is still open')
        waiting = "Waiting for the music to add to be chosen in harbell's window"
        check(wait_for(lambda: pe.text(browser, 'scan-status') == waiting, 10),
              f'the page says the add waits for a choice in harbell\'s window ("{pe.text(browser, "scan-status")}")')
        check(wait_for(lambda: program.get('getHeartbeat').get('msg') == waiting, 10),
              'the heartbeat says what the add waits for')

        def log_says(words):
            with open(program.log.name, errors='replace') as f:
                return words in f.read()
        check(wait_for(lambda: log_says('Chooser "Select Folder to Add"'), 10),
              'the chooser on the program\'s screen has a title')
        # Beyond the page's own time limit for a request (15 s), with the chooser still open: the
        # page goes on following the add (twice a second) and its heartbeat (every 5 s), and never
        # calls the program gone.
        check(pe.wait_heartbeats(browser, 4) and pe.page_asked_again(browser, 40),
              'the page\'s heartbeat and progress go on while the chooser is open')
        gone = [t for t in pe.toasts(browser) if 'does not answer' in t]
        check(not gone and pe.text(browser, 'scan-status') == waiting,
              f'the page never says the program is gone, and still waits for the choice ({gone})')
        pe.shot(browser, 'folders-01-chooser-open')
    finally:
        program.stop()


def rescan_part(browser, work):
    """Folders added are rescanned, without ~/Music and across a restart."""
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    elsewhere = os.path.join(work, 'Elsewhere')
    make_album(elsewhere)
    # The chooser is answered with the folder it starts in: the first run starts it in Elsewhere.
    pe.write_settings(home, {'kUserLocalLibraryLocation': elsewhere})
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    try:
        program.start()
        open_add_view(browser, program)
        pe.click_retrying(lambda: browser.find_element(By.ID, 'add-folder'))
        check(wait_for(lambda: ALBUM in albums_of(program), 60), 'the folder added is in the library')
        before = track_ids(program)
        program.stop()
        # The next run's music folder is ~/Music, which is not there.
        pe.write_settings(home, {'kUserLocalLibraryLocation': os.path.join(home, 'Music')})
        program.start()
        check(ALBUM in albums_of(program), 'the album is in the library after the restart')
        check(pe.wait_connected(browser, program.port), 'the page finds the restarted program')
        pe.open_card(browser, 'albums', ALBUM)
        pe.click_retrying(lambda: browser.find_element(By.ID, 'remove-album'))
        dialog = wait_for(lambda: browser.find_element(By.CSS_SELECTOR, '.dialog').text, 10) or ''
        pe.click_retrying(lambda: browser.find_element(By.ID, 'remove-keep'))
        check(wait_for(lambda: ALBUM not in albums_of(program), 10), 'the album removed, its files kept, is gone')
        open_add_view(browser, program)
        pe.click_retrying(lambda: browser.find_element(By.ID, 'scan-local'))
        check(wait_for(lambda: pe.text(browser, 'scan-status') == 'Complete 100%', 60),
              f'the rescan without ~/Music ends complete ("{pe.text(browser, "scan-status")}", "{shown_problem(browser)}")')
        check(not shown_problem(browser), f'the rescan shows no problem ("{shown_problem(browser)}")')
        check(wait_for(lambda: ALBUM in albums_of(program), 10), 'the rescan brings the removed album back')
        after = track_ids(program)
        same_ids = all(after.get(t) == before.get(t) for t in TITLES)
        check(same_ids or 'as new entries' in dialog,
              f'the remove dialog says what the rescan gives back ({dialog!r}; ids kept: {same_ids})')
        pe.shot(browser, 'folders-02-rescanned')
        # With none of the library's folders there (a drive unplugged), the refusal says so.
        shutil.move(elsewhere, elsewhere + ' unplugged')
        pe.click_retrying(lambda: browser.find_element(By.ID, 'scan-local'))
        problem = wait_for(lambda: shown_problem(browser), 15) or ''
        check('the music folder is not there, nor any folder added to the library' in problem
              and 'running already' not in problem, f'the refusal names the cause ("{problem}")')
        pe.shot(browser, 'folders-03-nothing-to-rescan')
    finally:
        program.stop()


def main():
    work = tempfile.mkdtemp(prefix='harbell-folders-')
    browser = None
    try:
        browser = pe.make_browser()
        pe.set_size(browser, 'wide')
        chooser_open_part(browser, work)
        rescan_part(browser, work)
    except Exception as e:  # a step that could not run is a failure of the run, with its reason
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        if browser:
            browser.quit()
    return sh.finish(work)


if __name__ == '__main__':
    sys.exit(main())
