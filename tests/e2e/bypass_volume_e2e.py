#!/usr/bin/python3
"""The page's volume while processing is bypassed, in a real headless Chromium against harbell
started by the run command: with bypass on the output is bit-perfect at full scale, so the volume
and mute controls show that they are not applied; with bypass off they work again.

Usage: bypass_volume_e2e.py <source dir> <build dir>
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

SOURCE, BUILD = sys.argv[1], sys.argv[2]
FAILURES = []


def check(condition, what):
    print(('ok   ' if condition else 'FAIL ') + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return bool(condition)


def wait_for(predicate, timeout=60.0, step=0.2):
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


def start_harbell(home):
    env = dict(os.environ)
    env.pop('DISPLAY', None)
    env.update({'HOME': home, 'XDG_CONFIG_HOME': os.path.join(home, '.config'), 'HARBELL_BUILD_DIR': BUILD,
                'HARBELL_VIRTUAL_PACING': 'realtime', 'HARBELL_AUTO_ANSWER': 'ok',
                'JACK_DEFAULT_SERVER': 'harbell-tests-no-server',
                'ALSA_CONFIG_PATH': os.path.join(SOURCE, 'tests', 'sanitizers', 'no-sound-cards.conf')})
    log = open(os.path.join(home, 'run.log'), 'w')
    proc = subprocess.Popen(['bash', os.path.join(SOURCE, 'scripts', 'run.sh')], env=env, stdout=subprocess.PIPE,
                            stderr=log, text=True, start_new_session=True)
    port = None
    for line in proc.stdout:
        log.write(line)
        found = re.search(r'REST service listening on http://127\.0\.0\.1:(\d+)/', line)
        if found:
            port = int(found.group(1))
            break
        if 'no REST service' in line:
            break

    def copy():
        try:
            for rest in proc.stdout:
                log.write(rest)
        except (ValueError, OSError):
            pass
    threading.Thread(target=copy, daemon=True).start()
    return proc, port


def page_key(home, port):
    def written():
        with open(os.path.join(home, '.config', 'Harbell', 'page-address')) as f:
            query = urllib.parse.parse_qs(urllib.parse.urlparse(f.read().strip()).query)
        return query if query.get('port') == [str(port)] else None
    return wait_for(written)['pagekey'][0]


def main():
    home = tempfile.mkdtemp(prefix='harbell-bypass-')
    proc, port = start_harbell(home)
    browser = None
    try:
        if not check(port is not None, 'harbell reports its REST port'):
            return 1
        key = page_key(home, port)

        def rest(route):
            with urllib.request.urlopen(f'http://127.0.0.1:{port}/{route}&pagekey={key}', timeout=30) as reply:
                return reply.status

        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                    '--window-size=1400,900'):
            options.add_argument(arg)
        browser = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        browser.get(f"file://{os.path.join(BUILD, 'bin', 'index.html')}?port={port}&pagekey={key}")
        check(wait_for(lambda: browser.find_element(By.TAG_NAME, 'body').get_attribute('data-ready') == '1'),
              'the page loads')

        def controls():
            return browser.execute_script(
                "const v = document.querySelector('.vol');"
                "return [document.getElementById('volume').disabled, document.getElementById('btn-mute').disabled,"
                " document.getElementById('volume-value').textContent, v.title];")

        rest('getOptions?x=1')
        check(rest('setOptions?bypassMode=1') == 200, 'bypass turned on')
        shown = wait_for(lambda: controls()[0] and controls())
        print('with bypass on:', shown, flush=True)
        check(shown and shown[0] and shown[1], 'with bypass on the volume and mute controls are not live')
        check(shown and shown[2] == 'Bypass' and 'not applied' in shown[3],
              'with bypass on the page says the volume is not applied')
        check(rest('setOptions?bypassMode=0') == 200, 'bypass turned off')
        shown = wait_for(lambda: not controls()[0] and controls())
        print('with bypass off:', shown, flush=True)
        check(shown and not shown[1] and shown[2].isdigit() and shown[3] == '',
              'with bypass off the volume works and shows its level')
    finally:
        if browser is not None:
            browser.quit()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    print(f'{len(FAILURES)} failed', flush=True)
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
