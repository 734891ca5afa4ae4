#!/usr/bin/env python3
"""Checks the lock annotations of every source without building anything.

Usage: check-locks.py BUILD_DIR [JOBS]

BUILD_DIR is a clang configuration with KESTRUNE_LOCK_RULES=ON (which adds
-Wthread-safety -Werror).  Clang's thread-safety analysis runs in its front
end, so each command of BUILD_DIR/compile_commands.json is run with
-fsyntax-only: the same errors as a full build at a fraction of its cost,
and no objects to cache or link.  Prints the compiler's words for each
source that fails and exits 1 when one did.

A source that passed is remembered (in $KESTRUNE_LOCKS_CACHE, by default
~/.cache/kestrune-locks) under its command, its compiler and its text, with
every file it read and that file's hash; it is parsed again only when one of
them changed.  Paths inside the tree are kept relative to it, so a fresh
clone elsewhere finds what the last check of the same sources left.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.environ.get('KESTRUNE_LOCKS_CACHE') or os.path.join(os.path.expanduser('~'), '.cache', 'kestrune-locks')
TREE = '@TREE@'

_hashes = {}
_hashes_lock = threading.Lock()


def file_hash(path):
    """The file's SHA-256, once per run however many sources read it; None
    when it cannot be read (gone: whatever read it must be parsed again)."""
    with _hashes_lock:
        if path in _hashes:
            return _hashes[path]
    try:
        with open(path, 'rb') as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    except OSError:
        digest = None
    with _hashes_lock:
        _hashes[path] = digest
    return digest


def relative(path):
    return TREE + path[len(ROOT):] if path == ROOT or path.startswith(ROOT + '/') else path


def absolute(path):
    return ROOT + path[len(TREE):] if path.startswith(TREE) else path


def depfile_paths(text):
    """The prerequisites of a make rule as clang writes it (continued lines,
    spaces escaped with a backslash)."""
    body = text.replace('\\\n', ' ').split(':', 1)[1] if ':' in text else ''
    paths, cur, i = [], '', 0
    while i < len(body):
        c = body[i]
        if c == '\\' and i + 1 < len(body) and body[i + 1] == ' ':
            cur += ' '
            i += 2
            continue
        if c.isspace():
            if cur:
                paths.append(cur)
            cur = ''
        else:
            cur += c
        i += 1
    if cur:
        paths.append(cur)
    return paths


def entry_key(args, entry, compiler_id):
    words = [relative(a) if a.startswith('/') else a.replace(ROOT + '/', TREE + '/') for a in args]
    text = json.dumps([compiler_id, relative(entry['directory']), words, file_hash(entry['file'])])
    return hashlib.sha256(text.encode()).hexdigest()


def remembered(key):
    try:
        with open(os.path.join(CACHE, key)) as f:
            deps = json.load(f)
    except (OSError, ValueError):
        return False
    return all(file_hash(absolute(p)) == h for p, h in deps)


def remember(key, depfile):
    try:
        with open(depfile) as f:
            paths = depfile_paths(f.read())
    except OSError:
        return
    deps = []
    for p in paths:
        full = os.path.normpath(p if os.path.isabs(p) else os.path.join(ROOT, p))
        h = file_hash(full)
        if h is None:
            return
        deps.append([relative(full), h])
    os.makedirs(CACHE, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=CACHE)
    with os.fdopen(fd, 'w') as f:
        json.dump(deps, f)
    os.replace(tmp, os.path.join(CACHE, key))


def syntax_only(entry, compiler_id):
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    # The compiler launcher (a cache) has nothing to keep from a run that
    # writes no object.
    if os.path.basename(args[0]) == 'ccache':
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == '-o':
            skip = True
            continue
        if a == '-c':
            continue
        out.append(a)
    out.append('-fsyntax-only')
    key = entry_key(out, entry, compiler_id)
    if remembered(key):
        return entry['file'], 0, '', True
    with tempfile.TemporaryDirectory() as tmp:
        depfile = os.path.join(tmp, 'deps')
        run = subprocess.run(out + ['-MD', '-MF', depfile], cwd=entry['directory'], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        if run.returncode == 0:
            remember(key, depfile)
    return entry['file'], run.returncode, run.stdout, False


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    if not entries:
        sys.exit('check-locks: no compile commands in ' + build)
    first = entries[0]['arguments'] if 'arguments' in entries[0] else shlex.split(entries[0]['command'])
    compiler = first[1] if os.path.basename(first[0]) == 'ccache' else first[0]
    compiler_id = subprocess.run([compiler, '--version'], stdout=subprocess.PIPE, text=True).stdout
    failed = cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, text, hit in pool.map(lambda e: syntax_only(e, compiler_id), entries):
            cached += hit
            if code != 0:
                failed += 1
                print('-- ' + path + ' FAILED')
                print(text, end='')
    print('check-locks: %d sources, %d unchanged since they last passed, %d failed' % (len(entries), cached, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
