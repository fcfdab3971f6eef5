#!/usr/bin/env python3
"""The layer check over small trees made for each case: it reads the README's order, passes a tree
that keeps to it and reports each include that climbs it, with its file and line.

    python3 tests/layers/test_check_layers.py
"""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

ORDER = "Layers, top down: shell, net, content, http, base, platform"


def readme(order_line=ORDER):
    return "# Project\n\n## Tests\n\nText.\n\n## The code\n\nFolders.\n\n%s\n\n- `shell/`: the top.\n\n" \
           "## Benchmark\n\nFigures.\n" % order_line


# Files of a tree that keeps to the order: each layer includes its own and those below it, the
# windowless entry file includes a header from outside src/, and a commented include names a layer above.
CLEAN = {
    "src/shell/shell.cpp": '#include "shell/shell.h"\n\n#include "net/listener.h"\n#include "content/page.h"\n'
                           '#include "http/response.h"\n#include "base/log.h"\n#include "platform/fs.h"\n'
                           '#include "resource_ids.h"\n#include <cstdio>\n',
    "src/shell/shell.h": "#pragma once\n",
    "src/net/listener.h": '#pragma once\n#include "content/page.h"\n#include "base/settings.h"\n',
    "src/content/page.h": '#pragma once\n#include "http/response.h"\n',
    "src/http/response.h": '#pragma once\n#include "base/log.h"\n// #include "net/listener.h" once\n',
    "src/base/log.h": '#pragma once\n#include "platform/fs.h"\n',
    "src/base/settings.h": "#pragma once\n",
    "src/platform/fs.h": '#pragma once\n#include "platform/bounded.h"\n',
    "src/platform/bounded.h": "#pragma once\n",
}


def make_tree(root, files, readme_text):
    with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
        f.write(readme_text)
    for name, text in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run_on(files, readme_text=None):
    """(findings or the OrderError's text, exit status, printed lines) of the check over a new tree."""
    with tempfile.TemporaryDirectory(prefix="qd_layers_") as root:
        make_tree(root, files, readme() if readme_text is None else readme_text)
        try:
            found = check_layers.findings(root)
        except check_layers.OrderError as e:
            found = str(e)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_layers.main(["check_layers.py", root])
        return found, status, out.getvalue().splitlines()


class ReadOrder(unittest.TestCase):
    def test_order_line(self):
        rows = [
            ("the line in its section", readme(), ["shell", "net", "content", "http", "base", "platform"]),
            ("a full stop at the end", readme(ORDER + "."), ["shell", "net", "content", "http", "base", "platform"]),
            ("blanks around the names", readme("Layers, top down:  a ,b,  c"), ["a", "b", "c"]),
            ("a CR LF line end", readme().replace("\n", "\r\n"), ["shell", "net", "content", "http", "base", "platform"]),
        ]
        for label, text, expected in rows:
            with self.subTest(label):
                self.assertEqual(check_layers.read_order(text), expected)

    def test_no_readable_order(self):
        rows = [
            ("no order line", readme("No order here.")),
            ("the line only in another section", readme("x").replace("Text.", ORDER)),
            ("two order lines", readme(ORDER + "\n" + ORDER)),
            ("a name that is no folder", readme("Layers, top down: shell, net/x, base")),
            ("an empty name", readme("Layers, top down: shell, , base")),
            ("a layer named twice", readme("Layers, top down: shell, base, shell")),
        ]
        for label, text in rows:
            with self.subTest(label):
                with self.assertRaises(check_layers.OrderError):
                    check_layers.read_order(text)


class Findings(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_order_passes(self):
        found, status, printed = run_on(CLEAN)
        self.assertEqual(found, [])
        self.assertEqual(status, 0)
        self.assertEqual(printed, [])

    def test_each_climb_is_reported_with_its_file_and_line(self):
        rows = [
            ("http up to net", "src/http/response.h", '#pragma once\n#include "net/listener.h"\n',
             ['src/http/response.h:2: #include "net/listener.h" climbs from http up to net']),
            ("base up to shell", "src/base/log.h", '#pragma once\n#include "platform/fs.h"\n#include "shell/shell.h"\n',
             ['src/base/log.h:3: #include "shell/shell.h" climbs from base up to shell']),
            ("platform up to base", "src/platform/fs.h", '#pragma once\n#include "base/settings.h"\n',
             ['src/platform/fs.h:2: #include "base/settings.h" climbs from platform up to base']),
            ("an indented include in a condition", "src/content/page.h",
             '#pragma once\n#ifdef X\n  #  include "net/listener.h"\n#endif\n',
             ['src/content/page.h:3: #include "net/listener.h" climbs from content up to net']),
            ("a file in a folder of a layer", "src/http/parts/head.cpp", '\n\n#include "content/page.h"\n',
             ['src/http/parts/head.cpp:3: #include "content/page.h" climbs from http up to content']),
            ("two climbs in one file", "src/http/response.h",
             '#pragma once\n#include "shell/shell.h"\n#include "base/log.h"\n#include "content/page.h"\n',
             ['src/http/response.h:2: #include "shell/shell.h" climbs from http up to shell',
              'src/http/response.h:4: #include "content/page.h" climbs from http up to content']),
            ("a folder the order does not name", "src/extra/x.h", '#include "shell/shell.h"\n',
             ["src/extra/: a folder that the layer order does not name"]),
        ]
        for label, name, text, expected in rows:
            with self.subTest(label):
                files = dict(CLEAN)
                files[name] = text
                found, status, printed = run_on(files)
                self.assertEqual(found, expected)
                self.assertEqual(status, 1)
                self.assertEqual(printed, expected + ["check_layers: %d finding(s) against the layer order"
                                                      % len(expected)])

    def test_the_order_is_the_readmes(self):
        # The same include is a climb or not as the README orders the layers.
        files = dict(CLEAN)
        files["src/http/response.h"] = '#include "content/page.h"\n'
        files["src/content/page.h"] = "#pragma once\n"
        rows = [
            ("content above http", ORDER, 1),
            ("http above content", "Layers, top down: shell, net, http, content, base, platform", 0),
        ]
        for label, order, expected in rows:
            with self.subTest(label):
                _, status, _ = run_on(files, readme(order))
                self.assertEqual(status, expected)

    def test_an_unreadable_order_stops_the_check(self):
        found, status, printed = run_on(CLEAN, readme("No order here."))
        self.assertIsInstance(found, str)
        self.assertEqual(status, 2)
        self.assertEqual(len(printed), 1)
        self.assertTrue(printed[0].startswith("check_layers: README.md: "), printed[0])


if __name__ == "__main__":
    unittest.main()
