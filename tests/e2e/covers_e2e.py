#!/usr/bin/python3
"""Large covers against harbell started as a user starts it (scripts/run.sh, headless), with a music
folder of 8 albums whose folders hold their covers: 7 JPEGs of 4000 x 3000 of about 20 MB (as a
scan at the best quality is), and one progressive JPEG of 8192 x 8192 (whose decoder keeps every
coefficient, 200 MB, whatever the scale asked for).

- load: 16 clients of this computer ask for the albums' answers that carry their pictures
  (library/albumInfo), each starting at another album and going round them, for 40 s. harbell's
  resident memory, sampled throughout, stays within 256 MB of what it was before they began, and
  within 64 MB of it 20 s after they stopped; every answer is 200, each of the 7 covers is carried
  and the progressive one is named only. The median answer after the first round is printed (a
  benchmark, bench_covers, shows the times beside their peers);
- lists of their own: two remotes paired from hosts of their own (network namespaces of the test's)
  and harbell's page. Remote A posts the hash of a cover it was sent (artwork/cachedata): its answer
  names the picture by the hash from then on, while the page's and remote B's answers still carry
  the picture; B's own post leaves A's list as it was.

Never addresses the machine's own network interfaces or other hosts: loopback and the test's own
namespaces only. Without the rights to make a namespace, the part that needs them is skipped with
a line that says so. Usage: covers_e2e.py <source dir> <build dir>
"""

import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_e2e as pe  # noqa: E402  (the program and the checks, as the page driver has them)
import stranger_harness as sh  # noqa: E402  (the hosts' namespaces, GETs, memory)
from stranger_harness import get  # noqa: E402

check = pe.check

PREFIX, LINK, SUBNET = 'cvr', 'cvl', 241
ALBUMS = 8
CLIENTS = 16
LOAD_SECONDS = 40
SETTLE_SECONDS = 20
MOST_GROWTH_KIB = 256 * 1024
MOST_KEPT_KIB = 64 * 1024


def make_music(music, work):
    """The albums, two short tracks each, their covers beside them; the albums' names."""
    maker = os.path.join(pe.BUILD, 'bin', 'cover_maker')
    names = []
    for a in range(ALBUMS):
        album = f'Cover Album {a}'
        folder = os.path.join(music, 'Cover Artist', album)
        os.makedirs(folder)
        for t in (1, 2):
            path = os.path.join(folder, f'{t:02d} Cover Tone {a}-{t}.flac')
            subprocess.run(['sox', '-n', '-r', '44100', '-c', '2', '-b', '16', path, 'synth', '2', 'sine',
                            str(300 + 40 * a + t), 'vol', '0.3'], check=True)
        cover = os.path.join(folder, 'cover.jpg')
        if a == ALBUMS - 1:
            made = subprocess.run([maker, cover, '8192', '8192', '1024', '90', 'progressive', str(a)],
                                  capture_output=True, text=True, check=True)
        else:
            made = subprocess.run([maker, cover, '4000', '3000', '3000', '100', 'baseline', str(a)],
                                  capture_output=True, text=True, check=True)
        print(f'     {album}: cover of {int(made.stdout) / 1e6:.1f} MB'
              f'{" (progressive, 8192 x 8192)" if a == ALBUMS - 1 else " (4000 x 3000)"}', flush=True)
        names.append(album)
    return names


def album_ids(program, names):
    status, body, _ = get(f'http://127.0.0.1:{program.port}/library/albums?index=0&count=100&source=0', timeout=30)
    albums = json.loads(body).get('albums', []) if status == 200 else []
    ids = {a.get('name'): a.get('id') for a in albums}
    return [ids.get(name) for name in names]


def picture_of(body):
    """The artwork object of an answer about one item ({} when the answer holds none)."""
    try:
        answer = json.loads(body)
        return answer[0].get('artworkdata') or {}
    except (ValueError, IndexError, KeyError, AttributeError):
        return {}


def load_part(program, pid, ids):
    base = f'http://127.0.0.1:{program.port}/'
    samples, answers, lock, stop = [], [], threading.Lock(), threading.Event()

    def client(c):
        round_ = 0
        while not stop.is_set():
            for k in range(ALBUMS):
                album = (c + k) % ALBUMS
                status, body, seconds = get(base + f'library/albumInfo?id={ids[album]}', timeout=60)
                picture = picture_of(body)
                with lock:
                    answers.append((round_, album, status, seconds, 'imagedata' in picture))
            round_ += 1

    def sample():
        while not stop.is_set():
            samples.append(sh.resident_kib(pid))
            time.sleep(0.25)

    start = sh.resident_kib(pid)
    print(f'     harbell holds {start // 1024} MB before the clients', flush=True)
    threads = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(CLIENTS)]
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    for thread in threads:
        thread.start()
    time.sleep(LOAD_SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    sampler.join()
    ended = sh.resident_kib(pid)
    time.sleep(SETTLE_SECONDS)
    settled = sh.resident_kib(pid)

    highest = max(samples or [0])
    later = sorted(a[3] for a in answers if a[0] > 0)
    print(f'     {len(answers)} answers; after the first round the median took '
          f'{statistics.median(later) * 1000 if later else 0:.0f} ms, the slowest {max(later or [0]) * 1000:.0f} ms; '
          f'memory at most {highest // 1024} MB, {ended // 1024} MB at the end, {settled // 1024} MB '
          f'{SETTLE_SECONDS} s later', flush=True)
    failed = [a for a in answers if a[2] != 200]
    check(answers and not failed, f'every answer was 200 ({len(failed)} of {len(answers)} were not)')
    carried = [a for a in answers if a[1] < ALBUMS - 1 and a[4]]
    covered = [a for a in answers if a[1] < ALBUMS - 1]
    check(covered and len(carried) == len(covered),
          f'each 20 MB cover was carried, made smaller ({len(carried)} of {len(covered)} answers)')
    named = [a for a in answers if a[1] == ALBUMS - 1 and not a[4]]
    progressive = [a for a in answers if a[1] == ALBUMS - 1]
    check(progressive and len(named) == len(progressive),
          f'the progressive 8192 x 8192 cover was named only ({len(named)} of {len(progressive)} answers)')
    check(highest - start <= MOST_GROWTH_KIB,
          f'harbell grew by at most 256 MB while the clients asked (+{(highest - start) // 1024} MB at most)')
    check(settled - start <= MOST_KEPT_KIB,
          f'{SETTLE_SECONDS} s after the clients stopped harbell holds at most 64 MB more than before '
          f'(+{(settled - start) // 1024} MB)')


def curl_in(space, args):
    """(status, body) of curl run inside the namespace with these arguments."""
    done = subprocess.run(['ip', 'netns', 'exec', space.name, 'curl', '-s', '-m', '30', '-o', '-', '-w',
                           '\n%{http_code}', *args], capture_output=True)
    body, _, status = done.stdout.rpartition(b'\n')
    return int(status or 0), body.decode(errors='replace')


def lists_part(program, ids):
    spaces = [sh.Namespace(i, prefix=PREFIX, link=LINK, subnet=SUBNET) for i in range(2)]
    if not sh.make_spaces(spaces, 'the lists of their own'):
        return
    try:
        tokens = [sh.pair_remote(program, space, 5150 + i, f'Remote{i}') for i, space in enumerate(spaces)]
        if not check(all(tokens), 'both remotes are paired'):
            return
        album = ids[0]
        page = f'http://127.0.0.1:{program.port}/library/albumInfo?id={album}&pagekey={pe.PAGE_KEYS[program.port]}'

        def remote_picture(i):
            space, token = spaces[i], tokens[i]
            return picture_of(curl_in(space, [f'http://{space.host_address}:{program.port}/library/albumInfo?'
                                              f'id={album}&token={token}'])[1])

        def post_list(i, hashes):
            space, token = spaces[i], tokens[i]
            return curl_in(space, ['-X', 'POST', '-H', 'Content-Type: application/json', '--data', json.dumps(hashes),
                                   f'http://{space.host_address}:{program.port}/artwork/cachedata?token={token}'])[0]

        first = remote_picture(0)
        if not check('imagedata' in first, 'remote A is sent the cover'):
            return
        digest = hashlib.sha1(first['imagedata'].encode()).hexdigest()
        check(post_list(0, [digest]) == 200, 'remote A posts the hash of the cover it holds')
        check(remote_picture(0) == {'id': first.get('id'), 'sha1': digest},
              'remote A is told the cover by its hash from then on')

        def others_get_it(when):
            by_page = picture_of(get(page, timeout=30)[1])
            check(by_page.get('imagedata') == first['imagedata'], f'the page still gets the cover {when}')
            check(remote_picture(1).get('imagedata') == first['imagedata'], f'remote B still gets the cover {when}')

        others_get_it('after A\'s post')
        check(post_list(1, ['0' * 40]) == 200, 'remote B posts a list of its own')
        check(remote_picture(0).get('sha1') == digest, 'remote A\'s list is as it was after B\'s post')
        others_get_it('after B\'s post')
    finally:
        for space in spaces:
            space.remove()


def main():
    work = os.path.realpath(tempfile.mkdtemp(prefix='harbell-covers-'))
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, '.config'))
    program = pe.Program(home, os.path.join(work, 'capture.wav'))
    try:
        print('---- covers', flush=True)
        names = make_music(os.path.join(home, 'Music'), work)
        program.start()
        sh.file_library(program, names)
        ids = album_ids(program, names)
        if not check(all(ids), 'each album has an id'):
            raise RuntimeError('the albums were not listed')
        pid = sh.harbell_pid(program)
        if not check(pid is not None, 'harbell\'s process is found'):
            raise RuntimeError('no process')
        print('---- load', flush=True)
        load_part(program, pid, ids)
        print('---- lists', flush=True)
        lists_part(program, ids)
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(False, f'the run went to its end ({type(e).__name__}: {e})')
    finally:
        program.stop()
    return sh.finish(work)


if __name__ == '__main__':
    sys.exit(main())
