#!/usr/bin/env python3
"""Writes the texts the Windows installer carries beside the programs.

  scripts/payload-texts.py OUT REFERENCE --programs BUILD:TARGET... --setup BUILD:TARGET...

OUT receives config.example.yaml (every configuration key of REFERENCE,
the output of `quorvane-server reference`, with its default),
THIRD-PARTY-NOTICES.md (every library the programs' link commands name,
with its licence) and quorvane-setup-notices.txt (the same for the
installer's own program, with the font of its window). BUILD:TARGET names a
Ninja build folder and the program's path in it; its link command is read
with `ninja -t commands`, so the notices follow what is really linked. A
linked library that the table below does not know stops the script: its
licence has to be added before it ships.

The licence texts come from Debian's copyright files of the same source
packages the Windows libraries are built from (scripts/build-windows-deps.sh),
and from the npm packages' own licence files for the front-end files that
the server embeds.
"""

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

DOC = "/usr/share/doc"
COMMON_LICENSES = "/usr/share/common-licenses"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Component:
    name: str
    url: str
    # Debian's copyright file (a package under /usr/share/doc) or a file of the checkout.
    licence: str
    # The archive names of the link command that are this component.
    archives: tuple = ()
    # What no link command shows: headers compiled into every program of a set.
    headers_in: tuple = ()
    used_in: set = field(default_factory=set)


COMPONENTS = [
    Component("OpenSSL", "https://www.openssl.org/", "libssl-dev", ("libssl.a", "libcrypto.a")),
    Component("SQLite", "https://sqlite.org/", "libsqlite3-dev", ("libsqlite3.a",)),
    Component("ICU", "https://icu.unicode.org/", "libicu-dev",
              ("libsicuuc.a", "libsicuin.a", "libsicudt.a", "libicuuc.a", "libicui18n.a", "libicudata.a")),
    Component("Boost (Boost.URL and headers)", "https://www.boost.org/", "libboost-url1.81-dev",
              ("libqv_boost_url.a",)),
    Component("libcurl", "https://curl.se/", "libcurl4-openssl-dev", ("libcurl.a",)),
    Component("zlib", "https://zlib.net/", "zlib1g-dev", ("libz.a",)),
    Component("ldns", "https://www.nlnetlabs.nl/projects/ldns/", "libldns3", ("libldns.a",)),
    Component("OpenLDAP", "https://www.openldap.org/", "libldap-dev", ("libldap.a", "liblber.a")),
    Component("libpng", "http://www.libpng.org/pub/png/libpng.html", "libpng-dev", ("libpng16.a", "libpng.a")),
    Component("libqrencode", "https://fukuchi.org/works/qrencode/", "libqrencode-dev", ("libqrencode.a",)),
    Component("Argon2", "https://github.com/P-H-C/phc-winner-argon2", "libargon2-dev", ("libargon2.a",)),
    Component("RE2", "https://github.com/google/re2", "libre2-dev", ("libre2.a",)),
    Component("libssh", "https://www.libssh.org/", "libssh-dev", ("libssh.a",)),
    Component("{fmt}", "https://fmt.dev/", "libfmt-dev", ("libfmt.a",)),
    Component("yaml-cpp", "https://github.com/jbeder/yaml-cpp", "libyaml-cpp-dev", ("libyaml-cpp.a",)),
    Component("pugixml", "https://pugixml.org/", "libpugixml-dev", ("libpugixml.a",)),
    Component("JSON for Modern C++", "https://github.com/nlohmann/json", "nlohmann-json3-dev",
              headers_in=("programs",)),
    Component("stb", "https://github.com/nothings/stb", "libstb-dev", headers_in=("setup",)),
    Component("mingw-w64 runtime", "https://www.mingw-w64.org/", "mingw-w64-common", ("<windows-system>",)),
    Component("GCC runtime libraries (libstdc++, libgcc)", "https://gcc.gnu.org/", "gcc-mingw-w64-base",
              ("<static-gcc>",)),
    # Built from the same llvm-toolchain-19 sources as libllvm19 (scripts/windows-deps/arm64.sh).
    Component("LLVM runtime libraries (libc++, libc++abi, libunwind, compiler-rt builtins), "
              "Apache-2.0 WITH LLVM-exception", "https://github.com/llvm/llvm-project", "libllvm19",
              ("<llvm-runtimes>",)),
]

# The front-end files the server embeds (internal/web/assets): npm packages of package.json.
FRONT_END = [
    ("htmx", "https://htmx.org/", "node_modules/htmx.org/LICENSE"),
    ("Lucide icons", "https://lucide.dev/", "node_modules/lucide-static/LICENSE"),
    ("Simple Icons", "https://simpleicons.org/", "node_modules/simple-icons/LICENSE.md"),
    ("Tailwind CSS (the style sheet it makes)", "https://tailwindcss.com/", "node_modules/tailwindcss/LICENSE"),
]

# The window's font, embedded in the installer (internal/setupui).
FONT = ("Inter (the installer window's font)", "https://rsms.me/inter/", "fonts-inter")


def die(message):
    print(f"payload-texts: {message}", file=sys.stderr)
    sys.exit(1)


def link_command(spec):
    build, _, target = spec.partition(":")
    if not target:
        die(f"{spec}: not BUILD:TARGET")
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", target], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        die(f"{spec}: ninja names no commands: {out.stderr.strip()}")
    line = out.stdout.strip().splitlines()[-1]
    if f" -o {target} " not in f" {line} ":
        die(f"{spec}: the last command does not link {target}")
    return line


def wrapper_text(word):
    """The text of a compiler wrapper script the command runs, else ""."""
    if not re.search(r"clang(\+\+)?$", word) or not os.path.isfile(word):
        return ""
    with open(word, "rb") as f:
        head = f.read(4096)
    return head.decode("utf-8", "replace") if head.startswith(b"#!") else ""


def linked_archives(line):
    """The library names a link command pulls in, own archives left out."""
    # A mingw-w64 program always carries its C runtime, and reaches Windows'
    # own libraries through mingw-w64's import libraries; on Linux the
    # system's shared libraries (-l, .so) do not ship.
    names = {"<windows-system>"} if "-w64-mingw32-" in line else set()
    words = line.split()
    # The clang driver links libc++, libc++abi, libunwind and compiler-rt's
    # builtins without naming them in the command; the compiler wrappers of
    # scripts/windows-deps/arm64.sh ask for them by their flags, so those
    # flags, in the command or in the wrapper it runs, stand for them.
    if any("-stdlib=libc++" in text for text in [line] + [wrapper_text(w) for w in words[:3]]):
        names.add("<llvm-runtimes>")
    for word in words:
        if word in ("-static-libstdc++", "-static-libgcc"):
            names.add("<static-gcc>")
        elif word.startswith("-l") or re.match(r"/usr/(x86_64|i686)-w64-mingw32/", word):
            continue
        elif word.endswith(".a"):
            base = os.path.basename(word)
            if base.startswith("libquorvane") or base.endswith(".dll.a"):
                continue
            names.add(base)
    return names


def attribute(specs, label):
    for spec in specs:
        for archive in sorted(linked_archives(link_command(spec))):
            owners = [c for c in COMPONENTS if archive in c.archives]
            if not owners:
                die(f"{spec} links {archive}, which has no licence notice here: add it to scripts/payload-texts.py")
            owners[0].used_in.add(label)
    for c in COMPONENTS:
        if label in c.headers_in:
            c.used_in.add(label)


def paragraphs(text):
    out = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + (line[1:] if line[1:].strip() != "." else "")
            elif ":" in line and not line.startswith(("#",)):
                key, _, value = line.partition(":")
                key = key.strip()
                fields[key] = value.strip()
        if fields:
            out.append(fields)
    return out


def licence_text(name, paras):
    for p in paras:
        if "Files" in p or "License" not in p:
            continue
        short, _, text = p["License"].partition("\n")
        if short.strip() == name and text.strip():
            return text.strip("\n")
    for candidate in (name, name.rstrip("+"), name.split("~")[0].rstrip("+")):
        path = os.path.join(COMMON_LICENSES, candidate)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return f.read().strip("\n")
    return ""


def debian_notice(package):
    path = os.path.join(DOC, package, "copyright")
    if not os.path.isfile(path):
        die(f"{path} is missing: install the package {package}")
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if not text.startswith("Format:"):
        return text.strip("\n")
    paras = paragraphs(text)
    main = next((p for p in paras if p.get("Files", "").split() and p["Files"].split()[0] == "*"), None)
    if main is None or "License" not in main:
        return text.strip("\n")
    short, _, own = main["License"].partition("\n")
    parts = [f"Copyright:\n{main.get('Copyright', '').strip()}", f"License: {short.strip()}"]
    if own.strip():
        parts.append(own.strip("\n"))
    else:
        for name in re.split(r"\s+(?:or|and)\s+|,\s*", short.strip()):
            name = re.sub(r"\s+with\s+.*$", "", name).strip()
            body = licence_text(name, paras) if name else ""
            if not body:
                die(f"{path}: no text for the licence {name!r}")
            parts.append(f"{name}:\n\n{body}")
    return "\n\n".join(parts)


def file_notice(rel):
    path = os.path.join(ROOT, rel)
    if not os.path.isfile(path):
        die(f"{path} is missing: run npm ci")
    with open(path, encoding="utf-8") as f:
        return f.read().strip("\n")


def with_referenced(notice):
    """The notice with the texts it only points to on a Debian system."""
    for name in dict.fromkeys(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9+-]+(?:\.[0-9]+)*)", notice)):
        path = os.path.join(COMMON_LICENSES, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                notice += f"\n\n{name} (the text referred to as {path}):\n\n" + f.read().strip("\n")
    return notice


def section(title, url, notice, markdown):
    notice = with_referenced(notice)
    if markdown:
        return f"## {title}\n\n{url}\n\n````text\n{notice}\n````\n"
    rule = "=" * 72
    return f"{rule}\n{title}\n{url}\n{rule}\n\n{notice}\n"


def notices(label, heading, markdown, extra):
    out = [heading]
    for c in COMPONENTS:
        if label in c.used_in:
            out.append(section(c.name, c.url, debian_notice(c.licence), markdown))
    for title, url, notice in extra:
        out.append(section(title, url, notice, markdown))
    return "\n".join(out)


def yaml_value(entry):
    value, kind = entry["default"], entry["type"]
    if kind == "bool":
        return "true" if value == "true" else "false"
    if kind == "int":
        return value or "0"
    if kind == "list":
        items = [v for v in value.split(",") if v]
        return "[" + ", ".join(json.dumps(v) for v in items) + "]"
    return json.dumps(value, ensure_ascii=False)


def example_config(reference):
    lines = [
        "# Every setting of the Quorvane server with its built-in default, as",
        "# `quorvane-server reference` lists them. config.yaml in this folder needs",
        "# only the settings that differ; the environment variable named above a",
        "# setting overrides the file.",
    ]
    opened = []
    for entry in reference["config"]:
        path = entry["key"].split(".")
        shared = 0
        while shared < len(opened) and shared < len(path) - 1 and opened[shared] == path[shared]:
            shared += 1
        if shared == 0 and opened:
            lines.append("")
        opened = opened[:shared]
        for depth in range(shared, len(path) - 1):
            lines.append("  " * depth + path[depth] + ":")
            opened.append(path[depth])
        indent = "  " * (len(path) - 1)
        lines.append(f"{indent}# {entry['type']}, {entry['env']}")
        lines.append(f"{indent}{path[-1]}: {yaml_value(entry)}")
    return "\r\n".join(lines) + "\r\n"


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 3 or "--programs" not in argv or "--setup" not in argv:
        die("usage: payload-texts.py OUT REFERENCE --programs BUILD:TARGET... --setup BUILD:TARGET...")
    out, reference = argv[0], argv[1]
    at_p, at_s = argv.index("--programs"), argv.index("--setup")
    programs = argv[at_p + 1:at_s] if at_p < at_s else argv[at_p + 1:]
    setup = argv[at_s + 1:] if at_s > at_p else argv[at_s + 1:at_p]
    with open(reference, encoding="utf-8") as f:
        ref = json.load(f)
    if not ref.get("config"):
        die(f"{reference}: no configuration keys")
    attribute(programs, "programs")
    attribute(setup, "setup")
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "config.example.yaml"), example_config(ref))
    front_end = [(t, u, file_notice(p)) for t, u, p in FRONT_END]
    write(os.path.join(out, "THIRD-PARTY-NOTICES.md"), notices(
        "programs",
        "# Third-party notices\n\nquorvane-server and quorvane-agent contain the following open-source "
        "components, each under its own licence. The front-end files at the end are embedded in the "
        "server's web interface.\n", True, front_end))
    write(os.path.join(out, "quorvane-setup-notices.txt"), notices(
        "setup",
        "Third-party notices of quorvane-setup\n\nThe installer program contains the following "
        "open-source components, each under its own licence.\n", False,
        [(FONT[0], FONT[1], debian_notice(FONT[2]))]))


if __name__ == "__main__":
    main(sys.argv[1:])
