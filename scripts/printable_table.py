#!/usr/bin/python3
"""The table of printable code points of src/connection/quote.cpp (kPrintable).

printable(c) = c == U+0020 or the general category of c starts with L, M, N, P or S; unassigned
code points (Cn) are not printable. The categories come from a UnicodeData.txt, by default
Debian's unicode-data package (/usr/share/unicode/UnicodeData.txt), ranges "<..., First>" /
"<..., Last>" expanded. Python's own unicodedata module is not used: Debian 12's python3 carries
Unicode 14.0 (unicodedata.unidata_version), the table follows Unicode 15.0, and 14.0 would escape
the 4482 printable characters that 15.0 added.

  printable_table.py [--data FILE]                 prints the table's lines
  printable_table.py [--data FILE] --check SOURCE  compares them with the table in SOURCE:
      exit 0 when equal, 1 when not (with a diff), 77 when FILE is missing or of another
      Unicode version than the one SOURCE names ("Generated from the Unicode X.Y UnicodeData").
"""
import argparse
import difflib
import os
import re
import sys

DEFAULT_DATA = "/usr/share/unicode/UnicodeData.txt"
COLUMNS = 100  # .clang-format's ColumnLimit
INDENT = "    "


def categories(path):
    """Yields (first, last, category) for every assigned range of UnicodeData.txt."""
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            code, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = code
                continue
            if name.endswith(", Last>"):
                yield first, code, cat
                first = None
                continue
            yield code, code, cat


def printable_ranges(path):
    ranges = []
    for lo, hi, cat in categories(path):
        if cat[0] not in "LMNPS" and lo != 0x20:
            continue
        if ranges and ranges[-1][1] + 1 == lo:
            ranges[-1][1] = hi
        else:
            ranges.append([lo, hi])
    return ranges


def table_lines(ranges):
    """The ranges as clang-format lays out the initializer: as many a line as fit."""
    lines, line = [], INDENT
    for lo, hi in ranges:
        item = "{%#x, %#x}," % (lo, hi)
        if line != INDENT and len(line) + 1 + len(item) > COLUMNS:
            lines.append(line)
            line = INDENT
        line += item if line == INDENT else " " + item
    if line != INDENT:
        lines.append(line)
    return lines


def data_version(path):
    """The Unicode version of the data beside `path`, from DerivedAge.txt's first line."""
    try:
        with open(os.path.join(os.path.dirname(path), "DerivedAge.txt"), encoding="utf-8") as f:
            m = re.match(r"# DerivedAge-(\d+\.\d+)", f.readline())
            return m.group(1) if m else None
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=DEFAULT_DATA)
    ap.add_argument("--check", metavar="SOURCE")
    args = ap.parse_args()

    if not os.path.exists(args.data):
        print(f"printable_table: {args.data} missing (Debian package unicode-data)",
              file=sys.stderr)
        return 77 if args.check else 2
    lines = table_lines(printable_ranges(args.data))
    if not args.check:
        print("\n".join(lines))
        return 0

    with open(args.check, encoding="utf-8") as f:
        source = f.read()
    named = re.search(r"Generated from the\s*(?://\s*)?Unicode (\d+\.\d+) UnicodeData", source)
    have = data_version(args.data)
    if named and have and named.group(1) != have:
        print(f"printable_table: {args.check} follows Unicode {named.group(1)}, "
              f"{args.data} is Unicode {have}: not compared", file=sys.stderr)
        return 77
    m = re.search(r"constexpr Range kPrintable\[\] = \{\n(.*?)\n\};", source, re.S)
    if not m:
        print(f"printable_table: no kPrintable table in {args.check}", file=sys.stderr)
        return 1
    checked_in = m.group(1).split("\n")
    if checked_in == lines:
        print(f"printable_table: {len(lines)} lines equal")
        return 0
    sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in checked_in],
                                               [l + "\n" for l in lines],
                                               args.check, "generated"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
