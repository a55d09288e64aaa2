#!/usr/bin/python3
"""Checks that everything the tests, benchmarks and scripts use comes from a package that
scripts/setup.sh installs, so that the suite passes on a fresh Debian 12 machine and not only on
one where someone installed a tool or a Python module by hand.

It reads the tree (without running anything of it) and collects:
  - every Python module that a tracked .py file imports (the standard library and the tree's own
    modules aside), resolved with the interpreter the tests use (/usr/bin/python3);
  - every program that the tracked shell scripts, Python files, C++ tests and benchmarks and CMake
    test entries start, resolved on PATH.
Each one's file is then looked up with `dpkg -S`. It passes when the owning package is part of a
minimal Debian 12 (Priority: required), is listed in setup.sh, or is a direct dependency of a listed
package (the -minimal, -bin and -common parts that a listed package always brings). Anything else,
and anything that is not installed at all, is printed with the package to add, and the exit code
is 1.

    check_deps.py [--root DIR] [--setup FILE] [--python INTERPRETER] [-v]
"""

import argparse
import ast
import os
import re
import shutil
import subprocess
import sys

SHELL_WORDS = {
    # keywords and builtins: nothing to install
    'if', 'then', 'else', 'elif', 'fi', 'for', 'while', 'until', 'do', 'done', 'case', 'esac', 'in',
    'function', 'select', 'time', 'coproc', '{', '}', '!', '[[', ']]', '[', 'test', 'true', 'false',
    'echo', 'printf', 'read', 'cd', 'pwd', 'export', 'unset', 'set', 'shift', 'local', 'declare',
    'readonly', 'return', 'exit', 'exec', 'eval', 'source', '.', 'trap', 'wait', 'kill', 'command',
    'type', 'hash', 'ulimit', 'umask', 'break', 'continue', 'let', 'getopts', 'mapfile', 'jobs',
    'disown', 'builtin', 'caller', 'compgen', 'shopt', 'alias', 'bg', 'fg', ':', 'sudo', 'env',
    'nohup', 'setsid', 'then', 'exec',
}
# Words before a command that run the command that follows.
PREFIX_WORDS = {'exec', 'sudo', 'env', 'nohup', 'setsid', 'time', 'command', '!', 'then', 'do', 'else',
                'if', 'while', 'until', 'elif', '{'}

NAME = r'[A-Za-z0-9][A-Za-z0-9_.+-]*'
# Programs are looked up on a fresh Debian machine's PATH: one found only in a user's own folders
# (a version manager's shims, ~/.local) would be missing there.
SYSTEM_PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'


def tracked_files(root):
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files', '-z'], capture_output=True, check=True).stdout
        return [f for f in out.decode().split('\0') if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for base, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith('.') and not d.startswith('build')]
            files += [os.path.relpath(os.path.join(base, n), root) for n in names]
        return files


def listed_packages(setup_path):
    text = open(setup_path, encoding='utf-8').read()
    match = re.search(r'^PACKAGES=\((.*?)^\)', text, re.S | re.M)
    if not match:
        raise SystemExit('check_deps: no PACKAGES=( ... ) list in ' + setup_path)
    body = re.sub(r'#.*', '', match.group(1))
    return set(body.split())


# ---------------------------------------------------------------------------------------------
# What the tree uses

def strip_shell_comment(line):
    out, quote = [], None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
        elif c == '#' and (i == 0 or line[i - 1] in ' \t;'):
            break
        out.append(c)
    return ''.join(out)


def shell_commands(text):
    """First words of the simple commands of a shell script (a reading good enough for ours)."""
    functions = set(re.findall(r'^\s*(?:function\s+)?(' + NAME + r')\s*\(\)', text, re.M))
    found = set()
    text = re.sub(r'^\s*[A-Za-z_][A-Za-z0-9_]*=\((?:[^()]|\n)*?\)', '', text, flags=re.M)
    text = re.sub(r"<<-?\s*'?(\w+)'?[^\n]*\n(?:.*\n)*?\s*\1\s*$", '\n', text, flags=re.M)
    for raw in text.splitlines():
        line = strip_shell_comment(raw)
        # text in quotes is data, except command substitutions inside it
        line = re.sub(r"'[^']*'", "''", line)
        for piece in re.split(r'\|\||&&|[;|&`]|\$\(|\(\(|\)\)|[()]', line):
            words = piece.split()
            while words and (words[0] in PREFIX_WORDS or re.match(r'^[A-Za-z_][A-Za-z0-9_]*=', words[0])
                             or words[0].startswith('-')):
                words = words[1:]
            if not words:
                continue
            while len(words) > 1 and words[0] in ('xargs', 'timeout', 'taskset', 'nice'):
                words = words[1:]
                while words and (words[0].startswith('-') or re.fullmatch(r'[0-9.,]+[smh]?', words[0])):
                    words = words[1:]
                if not words:
                    break
            if not words:
                continue
            word = words[0].strip('"')
            if word in SHELL_WORDS or word in functions or not re.fullmatch(NAME, word):
                continue
            if word.endswith(('.sh', '.py')) or '/' in word:
                continue
            found.add(word)
    return found


def python_uses(path, text, local_modules):
    """(modules, programs) a Python file uses."""
    modules, programs = set(), set()
    try:
        tree = ast.parse(text, path)
    except SyntaxError as e:
        raise SystemExit(f'check_deps: cannot read {path}: {e}')
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            modules.update(a.name.split('.')[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            modules.add(node.module.split('.')[0])
        elif isinstance(node, ast.Call):
            func = node.func
            name = func.attr if isinstance(func, ast.Attribute) else getattr(func, 'id', '')
            if name in ('run', 'Popen', 'call', 'check_call', 'check_output') and node.args:
                first = node.args[0]
                if isinstance(first, (ast.List, ast.Tuple)) and first.elts and \
                        isinstance(first.elts[0], ast.Constant) and isinstance(first.elts[0].value, str):
                    programs.add(os.path.basename(first.elts[0].value))
            elif name == 'which' and node.args and isinstance(node.args[0], ast.Constant):
                programs.add(os.path.basename(str(node.args[0].value)))
    return {m for m in modules if m not in local_modules}, programs


CPP_STRING = r'"((?:[^"\\\n]|\\.)*)"'


def cpp_programs(text):
    """(sure, likely) programs a C++ test or benchmark starts. 'sure' are names in an exec call or
    the first element of an argument list; 'likely' are first words of command texts, which count
    only when they name an installed program."""
    sure, likely = set(), set()
    for m in re.finditer(r'\b(?:execlp|execvp|posix_spawnp)\s*\([^"]*?' + CPP_STRING, text):
        sure.add(m.group(1))
    # an argument list: runTool ({ "sox", ... }), StringArray{ "import", ... }
    for m in re.finditer(r'([A-Za-z_][A-Za-z0-9_]*)\s*\(?\s*\{\s*' + CPP_STRING + r'\s*,', text):
        if re.search(r'run|start|exec|spawn|tool|program|process|stringarray', m.group(1), re.I) and \
                re.fullmatch(NAME, m.group(2)):
            likely.add(m.group(2))
    for m in re.finditer(CPP_STRING, text):
        s = m.group(1)
        for c in re.finditer(r'command -v (' + NAME + ')', s):
            sure.add(c.group(1))
        w = re.match(r'(' + NAME + r') (?:-|\'|\S+ -)', s)
        if w:
            likely.add(w.group(1))
    for m in re.finditer(r'\b(?:hasTool|findProgram|which)\s*\(\s*' + CPP_STRING, text):
        sure.add(m.group(1))
    return sure, likely - sure


def cmake_programs(text):
    progs = set()
    for m in re.finditer(r'\bCOMMAND\s+(' + NAME + r')\b', text):
        progs.add(m.group(1))
    for m in re.finditer(r'\bLAUNCHER\s+(' + NAME + r')\b', text):
        progs.add(m.group(1))
    return {p for p in progs if not p.startswith('$') and p not in ('harbell_add_test',)}


ABSOLUTE_PROGRAM = r'["\'](/usr/s?bin/' + NAME + r')(?=[\s"\'])'


def absolute_programs(text):
    """Programs named by their full path (/usr/bin/python3, /usr/bin/chromedriver)."""
    return {m.group(1) for m in re.finditer(ABSOLUTE_PROGRAM, text)}


def collect(root):
    files = tracked_files(root)
    local_modules = {os.path.splitext(os.path.basename(f))[0] for f in files if f.endswith('.py')}
    uses = {'module': {}, 'program': {}, 'maybe': {}}

    def note(kind, name, where):
        uses[kind].setdefault(name, where)

    for rel in sorted(files):
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            continue
        top = rel.split('/')[0]
        in_scope = top in ('tests', 'bench', 'scripts', '.ci') or rel in ('CMakeLists.txt',)
        if not in_scope:
            continue
        try:
            text = open(path, encoding='utf-8', errors='replace').read()
        except OSError:
            continue
        for p in absolute_programs(text):
            note('program', p, rel)
        if rel.endswith('.py'):
            modules, programs = python_uses(rel, text, local_modules)
            for m in modules:
                note('module', m, rel)
            for p in programs:
                note('program', p, rel)
        elif rel.endswith('.sh') or rel == '.ci/run' or text.startswith('#!/bin/bash') or text.startswith('#!/bin/sh'):
            for p in shell_commands(text):
                note('maybe', p, rel)
        elif rel.endswith(('.cpp', '.h', '.inl')):
            sure, likely = cpp_programs(text)
            for p in sure:
                note('program', p, rel)
            for p in likely:
                note('maybe', p, rel)
        elif rel.endswith('CMakeLists.txt') or rel.endswith('.cmake'):
            for p in cmake_programs(text):
                note('maybe', p, rel)
    # the Python files run under the system interpreter
    if uses['module']:
        note('program', 'python3', 'tests (Python files)')
    return uses


# ---------------------------------------------------------------------------------------------
# Who provides it

def dpkg_owners(paths):
    """path -> owning package, for the paths dpkg knows."""
    owners = {}
    if not paths:
        return owners
    out = subprocess.run(['dpkg', '-S'] + sorted(paths), capture_output=True, text=True).stdout
    for line in out.splitlines():
        if ': ' not in line or line.startswith('diversion '):
            continue
        pkgs, path = line.split(': ', 1)
        owners.setdefault(path.strip(), pkgs.split(',')[0].strip().split(':')[0])
    return owners


def path_variants(path):
    """The names dpkg may know a file by: the path, its target when it is a link (alternatives),
    and both without the /usr prefix (merged /usr: dpkg records /bin/sh where PATH finds /usr/bin/sh)."""
    out = []
    for p in (path, os.path.realpath(path)):
        out.append(p)
        if p.startswith('/usr/'):
            out.append(p[4:])
    return out


def package_fields(packages):
    """package -> (priority, set of direct dependencies), for installed packages."""
    fields = {}
    if not packages:
        return fields
    out = subprocess.run(['dpkg-query', '-W', '-f', '${Package}\t${Priority}\t${Pre-Depends}, ${Depends}\n']
                         + sorted(packages), capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split('\t')
        if len(parts) != 3:
            continue
        deps = set()
        for alt in parts[2].split(','):
            for choice in alt.split('|'):
                name = choice.strip().split(' ')[0].split(':')[0]
                if name:
                    deps.add(name)
        fields[parts[0]] = (parts[1], deps)
    return fields


def module_files(python, modules):
    """module -> (file or None, whether it is part of the standard library), in one interpreter run."""
    code = ('import importlib.util, sys\n'
            'for m in sys.argv[1:]:\n'
            ' try:\n  s = importlib.util.find_spec(m)\n except Exception:\n  s = None\n'
            ' f = "" if s is None else (s.origin or (list(s.submodule_search_locations or [""])[0]))\n'
            ' print(m, int(m in sys.stdlib_module_names or m in sys.builtin_module_names), f, sep="\\t")\n')
    result = {}
    if not modules:
        return result
    out = subprocess.run([python, '-c', code] + sorted(modules), capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, stdlib, origin = (line.split('\t') + ['', ''])[:3]
        result[name] = (origin or None, stdlib == '1')
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--root', default=os.path.dirname(here))
    ap.add_argument('--setup', default=None)
    ap.add_argument('--python', default='/usr/bin/python3')
    ap.add_argument('-v', '--verbose', action='store_true')
    args = ap.parse_args()
    setup = args.setup or os.path.join(args.root, 'scripts', 'setup.sh')
    listed = listed_packages(setup)
    uses = collect(args.root)

    problems = []
    resolved = []  # (kind, name, where, path)
    modules = module_files(args.python, set(uses['module']))
    for name, where in sorted(uses['module'].items()):
        origin, stdlib = modules.get(name, (None, False))
        if stdlib:
            continue
        if origin is None:
            problems.append(f'Python module "{name}" (imported by {where}) is not installed for {args.python}; '
                            f'add its package to scripts/setup.sh (Debian names it python3-{name.lower()}, '
                            f'as a rule)')
            continue
        resolved.append(('Python module', name, where, origin))
    for kind in ('program', 'maybe'):
        for name, where in sorted(uses[kind].items()):
            path = name if name.startswith('/') and os.access(name, os.X_OK) else \
                shutil.which(name, path=SYSTEM_PATH)
            if path is None:
                if kind == 'program':
                    problems.append(f'program "{name}" (started by {where}) is not installed; '
                                    f'add the package that provides it to scripts/setup.sh')
                continue
            resolved.append(('program', name, where, path))

    known = dpkg_owners({v for _, _, _, path in resolved for v in path_variants(path)})
    owners = {}
    for kind, name, where, path in resolved:
        owners[(kind, name)] = next((known[v] for v in path_variants(path) if v in known), None)
    fields = package_fields(set(filter(None, owners.values())) | listed)
    brought = set()
    for p in listed:
        brought |= fields.get(p, ('', set()))[1]

    for kind, name, where, path in resolved:
        pkg = owners[(kind, name)]
        if pkg is None:
            problems.append(f'{kind} "{name}" (used by {where}) is {path}, which no Debian package owns '
                            f'(installed by hand?); use one that a package of scripts/setup.sh provides')
            continue
        priority = fields.get(pkg, ('', set()))[0]
        ok = pkg in listed or priority == 'required' or pkg in brought
        if args.verbose:
            print(f'{"ok  " if ok else "MISS"} {kind} {name} -> {path} -> {pkg} ({priority})')
        if not ok:
            problems.append(f'{kind} "{name}" (used by {where}) comes from the package "{pkg}", which '
                            f'scripts/setup.sh does not list: add "{pkg}" to its PACKAGES')
    for p in problems:
        print('check_deps: ' + p)
    if problems:
        print(f'check_deps: {len(problems)} missing from scripts/setup.sh')
        return 1
    print(f'check_deps: everything the tests, benchmarks and scripts use is installed by scripts/setup.sh '
          f'({len(resolved)} programs and modules)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
