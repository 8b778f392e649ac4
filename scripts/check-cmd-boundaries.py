#!/usr/bin/env python3
"""Keeps each program of cmd/ to its own folder.

A program's sources include no file of another program's folder, neither by
a relative path nor through the include folder that another program's
command library hands out; and a program's CMakeLists compiles no source of
another program's folder nor links another program's libraries. What two
programs share lives in internal/.

Usage: check-cmd-boundaries.py [source root]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LIBRARY = re.compile(r"\badd_library\s*\(\s*([\w-]+)")
SOURCES = (".h", ".hpp", ".cpp", ".c", ".in")
# CMake's names for the top of the tree, as a program's CMakeLists may spell them.
ROOT_VARS = r"\$\{(?:CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR|CMAKE_CURRENT_SOURCE_DIR/\.\.|CMAKE_CURRENT_LIST_DIR/\.\.)\}"


def program_of(path, cmd):
    """The program folder a path lies in, or None outside cmd/."""
    try:
        rel = path.resolve().relative_to(cmd.resolve())
    except ValueError:
        return None
    return rel.parts[0] if len(rel.parts) > 1 else None


def include_edges(root, cmd, programs):
    """(source, header, why) for each include that reaches another program."""
    tops = {p: {f.name for f in (cmd / p).iterdir() if f.is_file()} for p in programs}
    for prog in programs:
        for path in sorted((cmd / prog).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                where = None
                for base in (path.parent, root):
                    candidate = base / header
                    if candidate.exists():
                        where = program_of(candidate, cmd)
                        break
                if where is None and "/" not in header and header not in tops[prog]:
                    # Found only through another program's include folder.
                    where = next((p for p in programs if header in tops[p]), None)
                if where is not None and where != prog:
                    yield path, header, f"{prog} includes a file of {where}"


def cmake_edges(cmd, programs):
    """(CMakeLists, text, why) for each use of another program's sources or libraries."""
    texts = {p: (cmd / p / "CMakeLists.txt").read_text() for p in programs if (cmd / p / "CMakeLists.txt").exists()}
    libraries = {p: set(LIBRARY.findall(t)) for p, t in texts.items()}
    for prog, text in texts.items():
        listfile = cmd / prog / "CMakeLists.txt"
        for other in programs:
            if other == prog:
                continue
            folder = re.escape(other)
            for m in re.finditer(rf"(?:{ROOT_VARS}/cmd/|\.\./){folder}(?![\w-])[^\s)\"]*", text):
                yield listfile, m.group(0), f"{prog} compiles or reads a file of {other}"
            for lib in sorted(libraries.get(other, ())):
                if re.search(rf"(?<![\w-]){re.escape(lib)}(?![\w-])", text):
                    yield listfile, lib, f"{prog} links {other}'s library"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    cmd = root / "cmd"
    programs = sorted(p.name for p in cmd.iterdir() if p.is_dir())
    status = 0
    for path, what, why in [*include_edges(root, cmd, programs), *cmake_edges(cmd, programs)]:
        print(f"{path.relative_to(root).as_posix()} -> {what}: {why}")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
