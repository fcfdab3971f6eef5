#!/usr/bin/env python3
"""Runs black-box suites against a built server.

    run.py --program PATH [--prefix "scripts/wine-run"] [suite ...]

Each suite is a module test_*.py beside this file; with none given, all of them run. A word of the
prefix that holds a "/" and is no option is a path, made absolute: the server starts in a scratch folder.
"""
import argparse
import glob
import os
import shlex
import sys
import unittest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the server program to test")
    parser.add_argument("--prefix", default="", help="command put before the program, e.g. scripts/wine-run")
    parser.add_argument("suites", nargs="*")
    args = parser.parse_args()
    os.environ["QD_PROGRAM"] = os.path.abspath(args.program)
    os.environ["QD_PREFIX"] = shlex.join(os.path.abspath(w) if os.sep in w and not w.startswith("-") else w
                                         for w in shlex.split(args.prefix))
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    names = args.suites or sorted(os.path.splitext(os.path.basename(p))[0]
                                  for p in glob.glob(os.path.join(here, "test_*.py")))
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
