#!/usr/bin/env python3
"""Keeps the include edges of internal/web pointing down.

Each folder of internal/web is an area; an area may include the headers of
the areas below it only, and never another area's *_internal.h (core's are
for every area). Files outside
internal/web include only the face (web/server.h), the test servers
(web/testing.h, web/records_testing.h, an area's *_testing.h) and the views.

Edges that break these rules and are listed in web-includes-known.txt beside
this script are tolerated until their code moves; a listed edge that no
longer occurs must leave the list, so it only shrinks.

Usage: check-web-includes.py [source root]
"""

import pathlib
import re
import sys

# Area: the areas whose headers it may include (views is below all of them).
ALLOWED = {
    "core": set(),
    "signin": {"core"},
    "deployments": {"core"},
    "certs": {"core", "deployments"},
    "agentapi": {"core", "deployments"},
    "agents": {"core", "certs"},
    "admin": {"core", "signin", "deployments"},
    "ca": {"core", "certs", "deployments"},
}
AREAS = set(ALLOWED) | {"views", "static"}
# The agent pages hand out setup packages with the agent API's program copies.
EXTRA_HEADERS = {"agents": {"web/agentapi/programs.h"}}
OUTSIDE_OK = {"web/server.h", "web/testing.h", "web/records_testing.h", "web/agent_server_testing.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(web/[^"]+)"', re.MULTILINE)


def area_of(rel):
    """The area of a path relative to internal/web: "face" for the top level."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 and parts[0] in AREAS else "face"


def is_test_file(name):
    return name.endswith("_test.cpp") or name.endswith("_test_internal.h") or "_testing." in name


def violation(src_area, src_name, header):
    """Why the edge breaks the rules, or None."""
    target = header[len("web/"):]
    dst_area = area_of(target)
    if src_area == "outside":
        if header in OUTSIDE_OK or dst_area == "views" or target.endswith("_testing.h"):
            return None
        return "only the face, the test servers and the views are for other packages"
    if dst_area == "views":
        return None
    if src_area == "views":
        return "the views include no other part of the web layer"
    if src_area == "face":
        return None
    if dst_area == src_area:
        return None
    if dst_area == "face":
        if is_test_file(src_name) and header in OUTSIDE_OK:
            return None
        return "an area does not include the face"
    if header in EXTRA_HEADERS.get(src_area, set()):
        return None
    # An area's tests may drive another area through its test hooks.
    if is_test_file(src_name) and target.endswith("_testing.h"):
        return None
    if dst_area not in ALLOWED.get(src_area, set()):
        return f"{src_area} may not include {dst_area}"
    if target.endswith("_internal.h") and dst_area != "core":
        return "another area's _internal.h"
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    web = root / "internal" / "web"
    known_file = pathlib.Path(__file__).resolve().parent / "web-includes-known.txt"
    known = set()
    for line in known_file.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            known.add(line)

    found = {}
    for top in ("internal", "cmd", "tests", "bench", "fuzz"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cpp") or "node_modules" in path.parts:
                continue
            rel_root = path.relative_to(root).as_posix()
            if path.is_relative_to(web):
                src_area = area_of(path.relative_to(web).as_posix())
            else:
                src_area = "outside"
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                why = violation(src_area, path.name, header)
                if why:
                    found[f"{rel_root} -> {header}"] = why

    status = 0
    for edge in sorted(set(found) - known):
        print(f"{edge}: {found[edge]}")
        status = 1
    for edge in sorted(known - set(found)):
        print(f"{edge}: no longer occurs; remove it from {known_file.name}")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
