#!/usr/bin/env python3
"""Checks the sources' includes against the order of README.md's "### Layers" list.

Every source file under the program's roots belongs to the layer of its longest matching prefix (a
folder ending in "/", or a file stem without its extension); a file may include files of its own layer
and of the layers before it. Includes that match no prefix (system, third-party and generated headers)
are not checked. Exit 1 with one line per refused include or unplaced file.
--cycles [PREFIX] prints instead the include circles between the folders under PREFIX.
"""
import argparse
import os
import re
import sys

ROOTS = ("platform", "workspace-paths", "helper", "tray", "src")
SKIPPED_DIRS = {"node_modules", "tests", "fuzz"}
EXTENSIONS = (".h", ".cpp", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ITEM = re.compile(r"^\d+\.\s+(.*)$")
PREFIX = re.compile(r"`([^`]+)`(, |: )")


class LayoutError(Exception):
    pass


def read_layers(readme):
    """The layers of the README's list, in order, each a list of prefixes."""
    try:
        with open(readme, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise LayoutError(f"{readme}: cannot be read: {e.strerror}")
    if "### Layers" not in lines:
        raise LayoutError(f"{readme} has no \"### Layers\" section")
    layers, seen = [], set()
    for line in lines[lines.index("### Layers") + 1:]:
        if line.startswith("#"):
            break
        item = ITEM.match(line)
        if not item:
            continue
        rest, prefixes, closed = item.group(1), [], False
        while not closed and (m := PREFIX.match(rest)):
            prefixes.append(m.group(1))
            rest, closed = rest[m.end():], m.group(2) == ": "
        if not closed:
            raise LayoutError(f"{readme}: a layer's line does not start with its `prefixes` and \": \": {line}")
        for p in prefixes:
            if p in seen:
                raise LayoutError(f"{readme}: `{p}` is named on two lines of the Layers list")
            seen.add(p)
        layers.append(prefixes)
    if not layers:
        raise LayoutError(f"{readme}: the \"### Layers\" section has no numbered list of layers")
    return layers


def source_files(root):
    """Every source file under the program's roots, as a path relative to root with "/"."""
    for top in ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS
                             and not d.startswith(("build", ".")))
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root, path):
    """(line number, included path) of every quoted include of the file."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            if (m := INCLUDE.match(line)):
                yield number, m.group(1)


def matches(prefix, path):
    return path.startswith(prefix) if prefix.endswith("/") else os.path.splitext(path)[0] == prefix


def layer_of(layers, path):
    """(layer number from 1, prefix) of the longest prefix matching path, or None."""
    found = [(len(p), n, p) for n, prefixes in enumerate(layers, 1) for p in prefixes if matches(p, path)]
    return max(found)[1:] if found else None


def check(root, layers, named_files_only):
    refusals, used = [], set()
    for path in source_files(root):
        own = layer_of(layers, path)
        if own is None:
            refusals.append(f"{path} is in no layer of README's Layers")
            continue
        used.add(own[1])
        for number, included in includes(root, path):
            to = layer_of(layers, included)
            if to is not None and to[0] > own[0]:
                refusals.append(f'{path}:{number}: includes "{included}" (layer {to[0]}, `{to[1]}`), '
                                f"above its own layer {own[0]} (`{own[1]}`)")
    stale = [p for prefixes in layers for p in prefixes if p not in used]
    if named_files_only:
        refusals += [f"`{p}` of README's Layers is the layer of no file" for p in stale]
    return refusals


def node_under(prefix, path):
    """The folder below prefix that holds path, or a root file's stem; None outside prefix."""
    if not path.startswith(prefix):
        return None
    first = path[len(prefix):].split("/")[0]
    return first if "/" in path[len(prefix):] else os.path.splitext(first)[0]


def circles(root, prefix):
    """The strongly connected components of more than one folder of the include graph under prefix."""
    edges = {}
    for path in source_files(root):
        if (source := node_under(prefix, path)) is None:
            continue
        targets = edges.setdefault(source, set())
        for _, included in includes(root, path):
            target = node_under(prefix, included)
            if target is not None and target != source:
                targets.add(target)
                edges.setdefault(target, set())
    index, low, stack, on_stack, components = {}, {}, [], set(), []

    def visit(node):  # Tarjan's algorithm; the graph is a few dozen folders deep at most
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while not component or component[-1] != node:
                component.append(stack.pop())
                on_stack.discard(component[-1])
            if len(component) > 1:
                components.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(components)


def main():
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=here, help="the source tree to check (default: %(default)s)")
    parser.add_argument("--readme", help="the README whose Layers list holds (default: ROOT/README.md); "
                        "with it, a prefix that is the layer of no file is not refused")
    parser.add_argument("--cycles", nargs="?", const="helper/agent-host/src/", metavar="PREFIX",
                        help="print the include circles between the folders under PREFIX "
                        "(default: %(const)s)")
    args = parser.parse_args()
    if args.cycles is not None:
        prefix = args.cycles if args.cycles.endswith("/") else args.cycles + "/"
        found = circles(args.root, prefix)
        for component in found:
            print(", ".join(component))
        if not found:
            print(f"no include circle under {prefix}")
        return 0
    try:
        layers = read_layers(args.readme or os.path.join(args.root, "README.md"))
    except LayoutError as e:
        print(e, file=sys.stderr)
        return 1
    refusals = check(args.root, layers, named_files_only=args.readme is None)
    for line in refusals:
        print(line)
    return 1 if refusals else 0


if __name__ == "__main__":
    sys.exit(main())
