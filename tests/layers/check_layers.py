#!/usr/bin/env python3
"""Checks that every #include "..." of our own code runs down the layer order, never up or sideways.

    domain <- platform <- storage, providers, ocr <- app <- ui views <- main

The UI toolkit (src/ui/toolkit) rests on domain and platform only: it never includes storage, providers, ocr,
app or the views. storage, providers and ocr are siblings and never include one another. The worker programs
and the removal tool are programs of their own on the lower layers.

Usage: check_layers.py <repository root>. Prints one line per wrong-way include ("file:line: ...") and exits 1
when there is any.
"""
import os
import re
import sys

# Folder of a source file (relative to the repository root) -> the folders its includes may reach. A folder may
# always include its own files.
ALLOWED = {
    "src/domain": set(),
    "src/platform": {"src/domain"},
    "src/storage": {"src/domain", "src/platform"},
    "src/providers": {"src/domain", "src/platform"},
    "src/ocr": {"src/domain", "src/platform"},
    "src/app": {"src/domain", "src/platform", "src/storage", "src/providers", "src/ocr"},
    "src/ui/toolkit": {"src/domain", "src/platform"},
    "src/ui": {"src/domain", "src/platform", "src/storage", "src/providers", "src/ocr", "src/app", "src/ui/toolkit"},
    "src/main": {"src/domain", "src/platform", "src/storage", "src/providers", "src/ocr", "src/app",
                 "src/ui/toolkit", "src/ui"},
    "ocr_worker": {"src/domain"},
    "speech_worker": {"src/domain"},
    "cleanup_tool": {"src/domain", "src/platform"},
}
# Single headers shared across a boundary on purpose: (including folder, included file).
SHARED = {
    ("ocr_worker", "src/ocr/ocr_wire_limits.h"),  # both ends of the OCR worker's pipe use one set of limits
}
CHECKED_ROOTS = ("src", "ocr_worker", "speech_worker", "cleanup_tool")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The most specific folder of ALLOWED that holds `path` (relative, with "/"), or None."""
    best = None
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(root, including, name):
    """The included file relative to the root: beside the including file, then below src/, then below the root."""
    for base in (os.path.dirname(including), "src", ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def check(root):
    faults = []
    for top in CHECKED_ROOTS:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith((".h", ".hpp", ".cpp", ".c")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, file), root).replace(os.sep, "/")
                source_folder = folder_of(path)
                if source_folder is None:
                    faults.append(f"{path}:1: folder has no place in the layer order")
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(root, path, match.group(1))
                        if target is None:
                            continue  # generated or outside the tree: not ours to order
                        target_folder = folder_of(target)
                        if target_folder is None or target_folder == source_folder:
                            continue
                        if target_folder in ALLOWED[source_folder] or (source_folder, target) in SHARED:
                            continue
                        faults.append(f'{path}:{number}: includes "{match.group(1)}" ({target_folder}), against '
                                      f"the layer order: {source_folder} may include only "
                                      f"{', '.join(sorted(ALLOWED[source_folder])) or 'nothing of ours'}")
    return faults


def main():
    if len(sys.argv) != 2:
        print("usage: check_layers.py <repository root>", file=sys.stderr)
        return 2
    root = sys.argv[1]
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("every include follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
