#!/usr/bin/env python3
"""Checks that every include between the library's folders points down.

The layers and what each may use are read from the kestrune_add_layer lines
of CMakeLists.txt (one source for both the build and this check); a folder
may include its own headers and those of every layer it reaches through its
dependencies.  A program's main/ folder belongs to its layer.  Prints each
upward or sideways include and exits 1 when there is one; with --graph it
prints the folder-to-folder edges found, with their counts.
"""
import os
import re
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
    for line in bad:
        print(line)
    if bad:
        print(f'{len(bad)} include(s) across the layers', file=sys.stderr)
        return 1
    print(f'layers: {len(sources)} files in {len(layers)} folders include only downward')
    return 0


if __name__ == '__main__':
    sys.exit(main())
