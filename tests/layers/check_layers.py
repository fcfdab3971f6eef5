#!/usr/bin/env python3
"""Checks that no include in src/ runs up the layer order that README.md's "The code" states.

    python3 tests/layers/check_layers.py [SOURCE_TREE]

The order is the one line "Layers, top down: a, b, c" of that section; each folder of src/ is a layer.
A file may include from its own layer and from the layers below it. Prints each include that climbs
(file, line, include) and each folder of src/ that the order does not name, and exits 1 when there is
one, 0 when every include keeps to the order, 2 when the order cannot be read.
"""
import os
import re
import sys

SECTION = "## The code"
ORDER_LINE = re.compile(r"^Layers, top down: (.+)$")
LAYER_NAME = re.compile(r"^[a-z_]+$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class OrderError(Exception):
    """The README states no readable layer order."""


def read_order(readme_text):
    """The layers from the top down, as the one order line of the README's "The code" section names them."""
    in_section = False
    found = []
    for line in readme_text.splitlines():
        if line.startswith("## "):
            in_section = line.rstrip() == SECTION
            continue
        m = ORDER_LINE.match(line.rstrip()) if in_section else None
        if m:
            found.append(m.group(1))
    if len(found) != 1:
        raise OrderError('%d lines "Layers, top down: ..." in the section "%s", not one' % (len(found), SECTION))
    layers = [name.strip() for name in found[0].rstrip(".").split(",")]
    for name in layers:
        if not LAYER_NAME.match(name):
            raise OrderError('"%s" in the layer order is no folder name' % name)
    if len(set(layers)) != len(layers):
        raise OrderError("a layer is named twice in the order: %s" % ", ".join(layers))
    return layers


def includes(path):
    """(line number, included name) of each quoted include of the file."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def findings(tree):
    """The faults of the source tree at `tree` against its README's order, one text each, in file order."""
    with open(os.path.join(tree, "README.md"), encoding="utf-8") as f:
        layers = read_order(f.read())
    rank = {name: index for index, name in enumerate(layers)}  # 0 is the top
    src = os.path.join(tree, "src")
    out = []
    for folder in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, folder)) and folder not in rank:
            out.append("src/%s/: a folder that the layer order does not name" % folder)
    for folder in sorted(f for f in os.listdir(src) if f in rank):
        for top, dirs, files in os.walk(os.path.join(src, folder)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                shown = os.path.relpath(path, tree).replace(os.sep, "/")
                for number, included in includes(path):
                    # Only a name that starts with a layer's folder is in a layer; others (the
                    # resource ids of the Windows packaging) stand outside the order.
                    target = included.split("/", 1)[0] if "/" in included else None
                    if target in rank and rank[target] < rank[folder]:
                        out.append('%s:%d: #include "%s" climbs from %s up to %s'
                                   % (shown, number, included, folder, target))
    return out


def main(argv):
    tree = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    try:
        faults = findings(tree)
    except OrderError as e:
        print("check_layers: README.md: %s" % e)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print("check_layers: %d finding(s) against the layer order" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
