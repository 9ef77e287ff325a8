#!/usr/bin/env python3
"""The library's folders form layers: each folder of src/ includes only
folders below it, and the map in docs/architecture.md draws them in that
order.

  check_layers.py SRC-DIR ARCHITECTURE-MAP

Reads every #include "..." of the files under SRC-DIR, resolved as the
compiler does (beside the file, then from SRC-DIR; the public header under
include/ is no folder of the library), and builds the graph of folders.
Fails on a cycle between folders, naming the includes that close it, and
on a map whose layer diagram (the first fenced block under "## Layers")
does not name every folder once, top to bottom, with no include reaching a
folder drawn above its own. On success prints the order that the includes
give, top to bottom; exit 1 on any failure.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
MAP_FOLDER = re.compile(r"^([a-z_]+)/\s")


def folder_includes(src):
    """(from-folder, to-folder) -> the first 'file:line: include' seen."""
    edges = {}
    folders = set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src)
            if os.sep not in relative:
                continue
            here = relative.split(os.sep)[0]
            folders.add(here)
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(src, root, match.group(1))
                    if target and target != here:
                        edges.setdefault((here, target),
                                         "src/%s:%d: %s" % (relative, number, line.strip()))
    return folders, edges


def resolve(src, directory, included):
    """The folder of src/ that holds the included file, or None."""
    for base in (directory, src):
        candidate = os.path.normpath(os.path.join(base, included))
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, src)
            if relative.startswith(os.pardir) or os.sep not in relative:
                return None
            return relative.split(os.sep)[0]
    return None


def reaches(edges, start):
    seen, stack = set(), [start]
    while stack:
        folder = stack.pop()
        for (source, target) in edges:
            if source == folder and target not in seen:
                seen.add(target)
                stack.append(target)
    return seen


def cycle_failures(folders, edges):
    below = {folder: reaches(edges, folder) for folder in folders}
    failures = []
    for (source, target), where in sorted(edges.items()):
        if source in below[target]:
            failures.append("%s -> %s closes a cycle (%s reaches back to %s): %s"
                            % (source, target, target, source, where))
    return failures


def derived_order(folders, edges):
    """Top to bottom: a folder's depth is one more than its deepest include."""
    depth = {}

    def depth_of(folder):
        if folder not in depth:
            targets = [t for (s, t) in edges if s == folder]
            depth[folder] = 1 + max((depth_of(t) for t in targets), default=0)
        return depth[folder]

    return sorted(folders, key=lambda folder: (-depth_of(folder), folder))


def map_order(path):
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    start = lines.index("## Layers")
    fences = [i for i in range(start, len(lines)) if lines[i].startswith("```")][:2]
    if len(fences) < 2:
        return None
    drawn = []
    for line in lines[fences[0] + 1:fences[1]]:
        match = MAP_FOLDER.match(line)
        if match:
            drawn.append(match.group(1))
    return drawn


def map_failures(path, folders, edges):
    drawn = map_order(path)
    if drawn is None:
        return ["%s: no layer diagram under '## Layers'" % path]
    failures = []
    for folder in sorted(set(drawn)):
        if drawn.count(folder) > 1:
            failures.append("%s: %s/ is drawn %d times; a folder is one layer"
                            % (path, folder, drawn.count(folder)))
    for folder in sorted(folders - set(drawn)):
        failures.append("%s: src/%s/ is not in the layer diagram" % (path, folder))
    for folder in sorted(set(drawn) - folders):
        failures.append("%s: the layer diagram names %s/, which src/ does not hold" % (path, folder))
    level = {folder: drawn.index(folder) for folder in drawn}
    for (source, target), where in sorted(edges.items()):
        if source in level and target in level and level[target] < level[source]:
            failures.append("%s/ includes %s/, drawn above it: %s" % (source, target, where))
    return failures


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: check_layers.py SRC-DIR ARCHITECTURE-MAP\n")
        return 2
    src, page = sys.argv[1], sys.argv[2]
    folders, edges = folder_includes(src)
    if not folders:
        sys.stderr.write("check_layers: no folders under %s\n" % src)
        return 1
    failures = cycle_failures(folders, edges) + map_failures(page, folders, edges)
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("layers, top to bottom: " + " > ".join(f + "/" for f in derived_order(folders, edges)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
