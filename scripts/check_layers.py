#!/usr/bin/env python3
"""Fails when an #include of the project's own files runs against the layer table.

The table (written by CMake into <build>/layers.txt) has one line per layer folder:
    <folder>: <folders whose files it may include>
A file belongs to the most specific folder that holds it. An include is resolved the way the
compiler resolves it: beside the including file first, then below each source root. Includes that
name no file of the project (system and generated headers) are not checked.
"""
import argparse
import os
import re
import sys

SOURCE_ROOTS = ("server/src", "client/src", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".h", ".cc", ".hpp", ".cpp", ".inc")


def read_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            folder, _, allowed = line.partition(":")
            table[folder.strip()] = set(allowed.split())
    return table


def owner(relpath, folders):
    """The most specific layer folder holding relpath, or None."""
    best = None
    for folder in folders:
        if relpath.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(source, including_rel, name):
    here = os.path.normpath(os.path.join(os.path.dirname(including_rel), name))
    if os.path.isfile(os.path.join(source, here)):
        return here
    for root in SOURCE_ROOTS:
        candidate = os.path.normpath(os.path.join(root, name))
        if os.path.isfile(os.path.join(source, candidate)):
            return candidate
    return None


def check(source, table):
    folders = list(table)
    faults = []
    for folder in folders:
        for directory, _, files in os.walk(os.path.join(source, folder)):
            for file in sorted(files):
                if not file.endswith(SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(directory, file), source)
                if owner(rel, folders) != folder:
                    continue  # a nested layer's file, checked under its own folder
                with open(os.path.join(source, rel), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(source, rel, match.group(1))
                        if target is None:
                            continue
                        target_folder = owner(target, folders)
                        if target_folder is None or target_folder in table[folder]:
                            continue
                        faults.append(f"{rel}:{number}: includes {match.group(1)} of {target_folder}, "
                                      f"but {folder} may use only: {' '.join(sorted(table[folder]))}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, help="the layer table written by CMake")
    parser.add_argument("--source", required=True, help="the source tree's top folder")
    args = parser.parse_args()
    table = read_table(args.table)
    if not table:
        print(f"{args.table}: no layers in the table", file=sys.stderr)
        return 2
    faults = check(args.source, table)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the layer table", file=sys.stderr)
        return 1
    print(f"includes of {len(table)} layers follow the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
