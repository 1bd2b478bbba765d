#!/usr/bin/env python3
"""Writes a text corpus for the text benchmarks: the translated interface strings of one language, taken from the
gettext catalogues (.mo files) that installed Debian packages put under /usr/share/locale.

    tools/text_corpus.py zh_CN > chinese.txt      # then: build/bench/bench_text --chinese=chinese.txt
    tools/text_corpus.py ja > japanese.txt

Each translated string becomes one or more lines (plural forms and embedded line breaks split it); empty lines
and repeats are dropped; catalogues are read in name order, so a given system always gives the same file.
"""
import pathlib
import struct
import sys


def translations(path):
    data = path.read_bytes()
    if len(data) < 20:
        return
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic == 0x950412DE else ">" if magic == 0xDE120495 else None
    if order is None:
        return
    count, _, table = struct.unpack_from(order + "3I", data, 8)
    for i in range(count):
        length, offset = struct.unpack_from(order + "2I", data, table + 8 * i)
        if length == 0 or offset + length > len(data):
            continue  # the catalogue header, or a damaged entry
        yield data[offset:offset + length].decode("utf-8", "replace")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: text_corpus.py LOCALE (for example zh_CN or ja)")
    folder = pathlib.Path("/usr/share/locale") / sys.argv[1] / "LC_MESSAGES"
    seen = set()
    out = sys.stdout
    for path in sorted(folder.glob("*.mo")):
        for text in translations(path):
            for line in text.replace("\0", "\n").splitlines():
                line = line.strip()
                if line and line not in seen:
                    seen.add(line)
                    out.write(line + "\n")


if __name__ == "__main__":
    main()
