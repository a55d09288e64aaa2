#!/usr/bin/python3
"""scripts/check_deps.py finds what a tree uses that scripts/setup.sh does not install: each case
builds a small tree (a git repository with a setup.sh and one file that uses something) and runs
the check on it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check_deps.py')


def run_check(files, packages):
    """Exit code and output of the check over a tree made of files, with setup.sh listing packages."""
    base = os.environ.get('HARBELL_TEST_TMP')
    if base:
        os.makedirs(base, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=base) as root:
        files = dict(files)
        files['scripts/setup.sh'] = '#!/bin/bash\nPACKAGES=(\n  ' + ' '.join(packages) + '\n)\n'
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        subprocess.run(['git', 'init', '-q', root], check=True)
        subprocess.run(['git', '-C', root, 'add', '-A'], check=True)
        done = subprocess.run(['/usr/bin/python3', CHECK, '--root', root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckDeps(unittest.TestCase):
    def test_a_use_from_an_unlisted_package_is_named_with_its_package(self):
        # (what uses it, the file, the package that provides it, a name the message must give)
        cases = [
            ('Python import', 'tests/e2e/driver.py', 'import json\nimport numpy as np\n', 'python3-numpy', 'numpy'),
            ('Python from-import', 'tests/e2e/driver.py', 'from selenium import webdriver\n', 'python3-selenium',
             'selenium'),
            ('Python subprocess', 'tests/e2e/make.py', 'import subprocess\nsubprocess.run(["sox", "-n", "x.wav"])\n',
             'sox', 'sox'),
            ('shell script', 'tests/gen.sh', '#!/bin/bash\nset -e\nflac -s -f -o x.flac x.wav\n', 'flac', 'flac'),
            ('shell through xargs', 'scripts/fmt.sh', '#!/bin/bash\ngit ls-files | xargs -0 clang-format -i\n',
             'clang-format', 'clang-format'),
            ('C++ argument list', 'tests/media/T.cpp', 'void f() { runTool ({ "lame", "--quiet", in, out }); }\n',
             'lame', 'lame'),
            ('C++ command text', 'tests/e2e/T.cpp',
             'void f() { auto c = "ffmpeg -v error -i \'" + in + "\'"; std::system (c); }\n', 'ffmpeg', 'ffmpeg'),
            ('C++ full path', 'tests/e2e/P.cpp', 'auto c = std::string ("/usr/bin/chromedriver --port=1");\n',
             'chromium-driver', 'chromedriver'),
        ]
        base = ['python3', 'git']
        for what, rel, text, package, name in cases:
            with self.subTest(what):
                code, out = run_check({rel: text}, base)
                self.assertEqual(code, 1, out)
                self.assertIn(name, out)
                self.assertIn(package, out)
                code, out = run_check({rel: text}, base + [package])
                self.assertEqual(code, 0, out)

    def test_what_is_not_installed_at_all_is_named(self):
        code, out = run_check({'tests/x.py': 'import harbell_no_such_module\n'}, ['python3'])
        self.assertEqual(code, 1, out)
        self.assertIn('"harbell_no_such_module"', out)
        self.assertIn('not installed', out)
        code, out = run_check({'tests/x.py': 'import subprocess\nsubprocess.run(["harbell-no-such-tool"])\n'},
                              ['python3'])
        self.assertEqual(code, 1, out)
        self.assertIn('"harbell-no-such-tool"', out)

    def test_the_standard_library_a_minimal_system_and_the_trees_own_modules_need_no_listing(self):
        files = {
            'tests/a.py': 'import os, json, subprocess\nimport helper\nsubprocess.run(["rm", "-f", "x"])\n',
            'tests/helper.py': 'import re\n',
            'scripts/run.sh': '#!/bin/bash\nPKGS=(\n  not-a-command\n)\nmkdir -p x && cat <<EOF > y\nsox is data here\nEOF\n',
            'tests/b.cpp': 'void f() { std::system ("mkdir -p \'/tmp/x\'"); }\n',
        }
        code, out = run_check(files, ['python3'])
        self.assertEqual(code, 0, out)


if __name__ == '__main__':
    unittest.main(verbosity=2)
