#!/usr/bin/env python3
"""Checks that every include between the library's folders points down.

The layers and what each may use are read from the kestrune_add_layer lines
of CMakeLists.txt (one source for both the build and this check); a folder
may include its own headers and those of every layer it reaches through its
dependencies.  A program's main/ folder belongs to its layer.  Prints each
upward or sideways include and exits 1 when there is one; with --graph it
prints the folder-to-folder edges found, with their counts.  With
--libs BUILD_DIR it also reads the built libraries (nm) and refuses a library
that calls a function defined only in a layer it does not depend on: a static
library is never linked alone, so the compiler cannot catch that.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_layers():
    text = open(os.path.join(ROOT, 'CMakeLists.txt')).read()
    layers = {}
    for m in re.finditer(r'^kestrune_add_layer\(([^)]*)\)', text, re.M):
        words = m.group(1).split()
        name, folder = words[0], words[1]
        deps = [w for w in words[2:] if w.startswith('kestrune_')]
        layers[name] = (folder, deps)
    return layers


def reachable(layers):
    closure = {}

    def visit(name, path=()):
        if name in closure:
            return closure[name]
        if name in path:
            sys.exit('layer cycle: ' + ' -> '.join(path + (name,)))
        seen = {name}
        for dep in layers[name][1]:
            seen |= visit(dep, path + (name,))
        closure[name] = seen
        return seen

    for name in layers:
        visit(name)
    return closure


def symbols(lib):
    """The symbols a static library defines and the ones it needs."""
    out = subprocess.run(['nm', '--defined-only', '-g', lib], capture_output=True, text=True, check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}
    out = subprocess.run(['nm', '--undefined-only', '-g', lib], capture_output=True, text=True, check=True).stdout
    needed = {line.split()[-1] for line in out.splitlines() if line.split()}
    return defined, needed


def check_libs(build, layers, closure):
    found = {}
    for name in layers:
        lib = os.path.join(build, f'lib{name}.a')
        if not os.path.exists(lib):
            sys.exit(f'{lib} is not built')
        found[name] = symbols(lib)
    bad = []
    for name, (_, needed) in found.items():
        reach = set()
        for dep in closure[name]:
            reach |= found[dep][0]
        for sym in sorted(needed - reach):
            owners = [other for other, (defined, _) in found.items() if sym in defined]
            if owners:
                bad.append(f'lib{name}.a needs {sym} from {", ".join("lib" + o + ".a" for o in owners)}')
    return bad


def main():
    layers = read_layers()
    if not layers:
        sys.exit('no kestrune_add_layer lines in CMakeLists.txt')
    closure = reachable(layers)
    folder_of = {name: folder for name, (folder, _) in layers.items()}
    owner = {}  # header file name -> layer
    sources = []  # (layer, path)
    for name, folder in folder_of.items():
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            sub = os.path.relpath(dirpath, os.path.join(ROOT, folder))
            if sub != '.' and sub != 'main':
                continue
            for f in files:
                if f.endswith('.h') and sub == '.':
                    if f in owner:
                        sys.exit(f'{f} is in two folders: {folder_of[owner[f]]} and {folder}')
                    owner[f] = name
                if f.endswith(('.h', '.cpp', '.inc')):
                    sources.append((name, os.path.join(dirpath, f)))
    bad = []
    edges = {}
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for name, path in sources:
        for lineno, line in enumerate(open(path, errors='replace'), 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            if '/' in target:
                bad.append(f'{os.path.relpath(path, ROOT)}:{lineno}: includes by path: "{target}"')
                continue
            to = owner.get(target)
            if to is None or to == name:
                continue
            edges[(name, to)] = edges.get((name, to), 0) + 1
            if to not in closure[name]:
                bad.append(f'{os.path.relpath(path, ROOT)}:{lineno}: {folder_of[name]} may not include '
                           f'{target} ({folder_of[to]})')
    if '--graph' in sys.argv:
        for (a, b), n in sorted(edges.items()):
            print(f'{folder_of[a]} -> {folder_of[b]}: {n}')
    if '--libs' in sys.argv:
        bad += check_libs(sys.argv[sys.argv.index('--libs') + 1], layers, closure)
    for line in bad:
        print(line)
    if bad:
        print(f'{len(bad)} use(s) across the layers', file=sys.stderr)
        return 1
    print(f'layers: {len(sources)} files in {len(layers)} folders include only downward')
    if '--libs' in sys.argv:
        print(f'layers: the {len(layers)} libraries call only into the layers they depend on')
    return 0


if __name__ == '__main__':
    sys.exit(main())
