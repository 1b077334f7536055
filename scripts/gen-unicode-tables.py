#!/usr/bin/env python3
"""Writes src/platform/unicode_tables.inc from the Unicode Character Database.

The server maps case and tells printable runes from the same committed tables
on every platform, so neither a build nor CI needs this script or the data; run
it only to move to a new Unicode version (Debian: apt-get install unicode-data),
then update UNICODE_VERSION and the digests in tests/platform/unicode_test.cpp.

Tables:
  * simple lower, upper and case-fold mappings (UnicodeData.txt fields 13 and
    12; CaseFolding.txt statuses C and S, the default folding without the
    Turkic T rows) as a three-level trie over code points whose leaves index a
    palette of (lower, upper, fold) deltas;
  * the printable categories L, M, N, P and S as sorted closed ranges, 16-bit
    for the Basic Multilingual Plane and 32-bit above it.
"""

import argparse
import os
import re
import sys

# The Unicode version the tables are made from; the data must say the same.
UNICODE_VERSION = "15.0.0"

MAX_CP = 0x10FFFF
PRINTABLE_CATEGORIES = ("L", "M", "N", "P", "S")


def read_version(ucd):
    versions = set()
    with open(os.path.join(ucd, "ReadMe.txt"), encoding="utf-8") as f:
        m = re.search(r"for Version (\d+\.\d+\.\d+) of the Unicode Standard", f.read())
        if m:
            versions.add(m.group(1))
    with open(os.path.join(ucd, "CaseFolding.txt"), encoding="utf-8") as f:
        m = re.match(r"# CaseFolding-(\d+\.\d+\.\d+)\.txt", f.readline())
        if m:
            versions.add(m.group(1))
    if versions != {UNICODE_VERSION}:
        sys.exit(f"{ucd} holds Unicode {sorted(versions) or 'of unknown version'}, "
                 f"this script makes {UNICODE_VERSION}: update UNICODE_VERSION on purpose")


def read_unicode_data(ucd):
    """Returns (general category by code point, lower, upper)."""
    category, lower, upper = {}, {}, {}
    first = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            name, gc = fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    category[c] = gc
                first = None
                continue
            category[cp] = gc
            if fields[12]:
                upper[cp] = int(fields[12], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
    return category, lower, upper


def read_case_folding(ucd):
    fold = {}
    with open(os.path.join(ucd, "CaseFolding.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = (x.strip() for x in line.split(";")[:3])
            if status in ("C", "S"):
                fold[int(code, 16)] = int(mapping, 16)
    return fold


def build_trie(values, leaf_bits, mid_bits):
    """Splits `values` (one per code point from 0) into deduplicated leaves of
    2**leaf_bits values and mid blocks of 2**mid_bits leaf numbers."""
    leaf_size, mid_size = 1 << leaf_bits, 1 << mid_bits
    leaves, leaf_ids = [], {}
    leaf_of_block = []
    for start in range(0, len(values), leaf_size):
        block = tuple(values[start:start + leaf_size])
        if block not in leaf_ids:
            leaf_ids[block] = len(leaves)
            leaves.append(block)
        leaf_of_block.append(leaf_ids[block])
    mids, mid_ids = [], {}
    top = []
    for start in range(0, len(leaf_of_block), mid_size):
        block = tuple(leaf_of_block[start:start + mid_size])
        if block not in mid_ids:
            mid_ids[block] = len(mids)
            mids.append(block)
        top.append(mid_ids[block])
    return top, mids, leaves


def uint_type(largest):
    for bits in (8, 16, 32):
        if largest < (1 << bits):
            return f"uint{bits}_t", bits // 8
    raise ValueError(largest)


def ranges(codes):
    out = []
    for c in codes:
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def c_array(decl, items, per_line, width):
    lines = [f"constexpr {decl} = {{"]
    for i in range(0, len(items), per_line):
        lines.append("    " + " ".join(f"{x}," .ljust(width) for x in items[i:i + per_line]).rstrip())
    lines.append("};")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ucd", default="/usr/share/unicode", help="folder with UnicodeData.txt and CaseFolding.txt")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "src", "platform", "unicode_tables.inc"))
    args = parser.parse_args()

    read_version(args.ucd)
    category, lower, upper = read_unicode_data(args.ucd)
    fold = read_case_folding(args.ucd)

    cased = set(lower) | set(upper) | set(fold)
    case_limit = max(cased) + 1
    deltas = [(0, 0, 0)]
    delta_ids = {deltas[0]: 0}
    values = []
    for c in range(case_limit):
        d = (lower.get(c, c) - c, upper.get(c, c) - c, fold.get(c, c) - c)
        if d not in delta_ids:
            delta_ids[d] = len(deltas)
            deltas.append(d)
        values.append(delta_ids[d])

    # The smallest trie; a tie goes to the shallower leaf.
    best = None
    for leaf_bits in range(3, 9):
        for mid_bits in range(2, 8):
            step = 1 << (leaf_bits + mid_bits)
            padded = values + [0] * (-len(values) % step)
            top, mids, leaves = build_trie(padded, leaf_bits, mid_bits)
            size = (len(top) * uint_type(len(mids) - 1)[1]
                    + len(mids) * (1 << mid_bits) * uint_type(len(leaves) - 1)[1]
                    + len(leaves) * (1 << leaf_bits) * uint_type(len(deltas) - 1)[1])
            if best is None or size < best[0]:
                best = (size, leaf_bits, mid_bits, top, mids, leaves)
    trie_size, leaf_bits, mid_bits, top, mids, leaves = best
    top_type, _ = uint_type(len(mids) - 1)
    mid_type, _ = uint_type(len(leaves) - 1)
    leaf_type, _ = uint_type(len(deltas) - 1)
    case_end = len(top) << (leaf_bits + mid_bits)

    printable = ranges(c for c in range(MAX_CP + 1)
                       if category.get(c, "Cn").startswith(PRINTABLE_CATEGORIES))
    print16 = [r for r in printable if r[1] < 0x10000]
    print32 = [r for r in printable if r[0] >= 0x10000]
    assert len(print16) + len(print32) == len(printable), "a printable range crosses U+FFFF"

    palette_size = len(deltas) * 12
    print_size = len(print16) * 4 + len(print32) * 8
    total = trie_size + palette_size + print_size

    out = []
    out.append(f"""\
// Generated by scripts/gen-unicode-tables.py from the Unicode Character
// Database, version {UNICODE_VERSION} (UnicodeData.txt and CaseFolding.txt). Do not edit;
// run the script again to move to a new version. Read by unicode.cpp only.
//
// {total} bytes of data: the case trie {trie_size}, its delta palette {palette_size},
// the printable ranges {print_size}.
#pragma once

#include <cstdint>

namespace platform::ucd {{

constexpr char kUnicodeVersion[] = "{UNICODE_VERSION}";

// Simple case mappings as offsets from the code point: lower and upper from
// UnicodeData.txt, fold from CaseFolding.txt's C and S rows (the default
// folding, without the Turkic rows).
struct CaseDelta {{
  int32_t lower;
  int32_t upper;
  int32_t fold;
}};

// A code point at or above kCaseEnd maps to itself in all three.
constexpr char32_t kCaseEnd = 0x{case_end:X};
constexpr unsigned kCaseLeafBits = {leaf_bits};
constexpr unsigned kCaseMidBits = {mid_bits};
""")
    out.append(c_array(f"CaseDelta kCaseDeltas[{len(deltas)}]",
                       [f"{{{a}, {b}, {c}}}" for a, b, c in deltas], 4, 22))
    out.append("")
    out.append("// Mid block of each run of 2^(kCaseLeafBits + kCaseMidBits) code points.")
    out.append(c_array(f"{top_type} kCaseTop[{len(top)}]", [str(x) for x in top], 16, 4))
    out.append("")
    out.append("// Leaf of each run of 2^kCaseLeafBits code points, mid block after mid block.")
    out.append(c_array(f"{mid_type} kCaseMid[{len(mids) << mid_bits}]",
                       [str(x) for m in mids for x in m], 16, 4))
    out.append("")
    out.append("// Index into kCaseDeltas of each code point, leaf after leaf.")
    out.append(c_array(f"{leaf_type} kCaseLeaves[{len(leaves) << leaf_bits}]",
                       [str(x) for l in leaves for x in l], 16, 4))
    out.append("""
// Closed ranges of the printable categories (L, M, N, P, S), sorted.
struct Range16 {
  uint16_t lo;
  uint16_t hi;
};
struct Range32 {
  uint32_t lo;
  uint32_t hi;
};
""")
    out.append(c_array(f"Range16 kPrint16[{len(print16)}]",
                       [f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in print16], 6, 17))
    out.append("")
    out.append(c_array(f"Range32 kPrint32[{len(print32)}]",
                       [f"{{0x{a:05X}, 0x{b:05X}}}" for a, b in print32], 4, 19))
    out.append("\n}  // namespace platform::ucd\n")

    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    print(f"{os.path.normpath(args.out)}: Unicode {UNICODE_VERSION}, {total} bytes "
          f"(trie {trie_size}, palette {palette_size}, printable {print_size}), "
          f"leaf {1 << leaf_bits}, mid {1 << mid_bits}")


if __name__ == "__main__":
    main()
