#!/usr/bin/env python3
"""Checks the lock annotations of every source without building anything.

Usage: check-locks.py BUILD_DIR [JOBS]

BUILD_DIR is a clang configuration with KESTRUNE_LOCK_RULES=ON (which adds
-Wthread-safety -Werror).  Clang's thread-safety analysis runs in its front
end, so each command of BUILD_DIR/compile_commands.json is run with
-fsyntax-only: the same errors as a full build at a fraction of its cost,
and no objects to cache or link.  Prints the compiler's words for each
source that fails and exits 1 when one did.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_only(entry):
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
    run = subprocess.run(out, cwd=entry['directory'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry['file'], run.returncode, run.stdout


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    if not entries:
        sys.exit('check-locks: no compile commands in ' + build)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, text in pool.map(syntax_only, entries):
            if code != 0:
                failed += 1
                print('-- ' + path + ' FAILED')
                print(text, end='')
    print('check-locks: %d sources, %d failed' % (len(entries), failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
