#!/usr/bin/env python3
"""Keeps file paths in UTF-8 on Windows.

The programs hold paths as UTF-8 text. On Windows, std::filesystem reads a
narrow string in the ANSI code page and writes one back in it, so a path
with other letters names another file or none: text becomes a path through
base::PathFromUTF8 and a path becomes text through base::UTF8Of. This
counts, per file of internal/ and cmd/, what goes around them:
std::filesystem::path (or fs::path) made from anything but a literal or a
wide or UTF-8 string, and path.string(). Test code and files built only for
Unix are left out. A conversion the compiler makes by itself (a string
handed to a function that takes a path) is not seen here.

Files whose count utf8-paths-known.txt beside this script lists may keep
that many until their code is mended; a count may only go down, and the
list is lowered with it.

Usage: check-utf8-paths.py [source root]
"""

import pathlib
import re
import sys

NARROW_PATH = re.compile(r'\b(?:std::filesystem|fs)::path\(\s*(?![)"\s]|L"|u8"|std::u8string|std::wstring)')
TO_NARROW = re.compile(r'\.string\(\)')
UNIX_ONLY = re.compile(r'_(unix|posix|linux)\.(cpp|h)$')
TEST_CODE = re.compile(r'(_test|_testing|testing)\.(cpp|h)$')


def counts(root):
    found = {}
    for top in ("internal", "cmd"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".h") or TEST_CODE.search(path.name) or UNIX_ONLY.search(path.name):
                continue
            text = path.read_text(encoding="utf-8")
            n = len(NARROW_PATH.findall(text)) + len(TO_NARROW.findall(text))
            if n:
                found[path.relative_to(root).as_posix()] = n
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    known_file = pathlib.Path(__file__).resolve().parent / "utf8-paths-known.txt"
    known = {}
    for line in known_file.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, n = line.rsplit(" ", 1)
            known[name] = int(n)
    found = counts(root)
    failed = False
    for name, n in sorted(found.items()):
        if n > known.get(name, 0):
            print(f"{name}: {n} paths to or from narrow text (allowed {known.get(name, 0)}): "
                  "use base::PathFromUTF8 and base::UTF8Of")
            failed = True
    for name, n in sorted(known.items()):
        if found.get(name, 0) < n:
            print(f"{name}: {found.get(name, 0)} now, {n} listed: lower it in {known_file.name}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
