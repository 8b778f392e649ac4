#!/usr/bin/env python3
"""Keeps the guides in docs/ true.

commands: runs the fenced blocks marked ```sh runnable of every page, page by
page, each page in a new temporary folder with quorvane-server and
quorvane-agent on PATH, all of its blocks in order in one bash (set -euo
pipefail), in a network namespace of its own with only lo up, so the pages
can use the programs' default ports. Whatever a page leaves running is
stopped by its process group once the page is done.

texts: every interface text a page quotes in English, followed by its
German in parentheses and German quotation marks, must be one text of the
English catalogue whose German text is the one quoted; and every link to
another page of the tree must reach a file, and its anchor a heading or an
<a id> of that page.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^```(.*)$")
PAGE_SECONDS = 240
STOP_SECONDS = 15


def pages(paths):
    """The Markdown files among paths and in the folders among them."""
    found = []
    for path in map(pathlib.Path, paths):
        found.extend(path.rglob("*.md") if path.is_dir() else [path])
    return sorted(found)


def runnable_blocks(path):
    """(first line number, text) of each runnable block of the page."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if current is None:
            if fence and fence.group(1).split() == ["sh", "runnable"]:
                current, start = [], number + 1
        elif fence and fence.group(1) == "":
            blocks.append((start, "\n".join(current)))
            current = None
        else:
            current.append(line)
    if current is not None:
        raise SystemExit(f"{path}:{start}: runnable block without its closing fence")
    return blocks


def group_members(pgid):
    members = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp. Zombies are gone already.
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(stat.parent.name))
    return members


def stop_group(pgid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return True
        end = time.monotonic() + STOP_SECONDS
        while time.monotonic() < end:
            if not group_members(pgid):
                return sig == signal.SIGTERM
            time.sleep(0.1)
    return False


def run_page(page, blocks, bin_dir):
    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-docs-"))
    script = ["set -euo pipefail"]
    for start, text in blocks:
        script.append(f"echo '--- {page.name}:{start}'")
        script.append(text)
    (work / ".page.sh").write_text("\n".join(script) + "\n", encoding="utf-8")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", HOME=str(work))
    with open(work / ".page.out", "wb") as out:
        proc = subprocess.Popen(["bash", str(work / ".page.sh")], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = proc.wait(timeout=PAGE_SECONDS)
        except subprocess.TimeoutExpired:
            status = f"no end after {PAGE_SECONDS} s"
    stopped = stop_group(proc.pid)
    output = (work / ".page.out").read_text(encoding="utf-8", errors="replace")
    ok = status == 0 and stopped
    if not ok:
        print(f"FAIL {page}: exit {status}{'' if stopped else ', a process ignored SIGTERM'}\n{output}")
        for log in sorted(work.rglob("*.log")):
            print(f"--- {log.relative_to(work)}\n{log.read_text(errors='replace')[-4000:]}")
    else:
        print(f"ok   {page} ({len(blocks)} blocks)")
    shutil.rmtree(work, ignore_errors=True)
    return ok


def commands(args):
    if not args.in_netns:
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), "--in-netns",
                              *sys.argv[1:]])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    bin_dir = pathlib.Path(tempfile.mkdtemp(prefix="qv-docs-bin-"))
    try:
        for name, target in (("quorvane-server", args.server), ("quorvane-agent", args.agent)):
            (bin_dir / name).symlink_to(os.path.abspath(target))
        found, failed = 0, 0
        for page in pages(args.docs):
            blocks = runnable_blocks(page)
            if not blocks:
                continue
            found += 1
            failed += not run_page(page, blocks, bin_dir)
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)
    if found == 0:
        print("no page has a runnable block")
        return 1
    return 1 if failed else 0


QUOTE = re.compile(r"\"([^\"\n]+)\"\s+\(„([^“\n]+)“\)")


LINK = re.compile(r"\]\(([^)\s]+)\)")
ANCHOR = re.compile(r'<a id="([^"]+)"></a>')


def anchors(page):
    """The anchors of a page: its headings as GitHub makes them, and its <a id>s."""
    found = set(ANCHOR.findall(page.read_text(encoding="utf-8")))
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def broken_links(page):
    """Links of page to files of the tree that do not lead anywhere."""
    broken = []
    for target in LINK.findall(page.read_text(encoding="utf-8")):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        file = (page.parent / path).resolve() if path else page.resolve()
        if not file.exists():
            broken.append(f"{target}: no such file")
        elif anchor and file.suffix == ".md" and anchor not in anchors(file):
            broken.append(f"{target}: no such anchor")
    return broken


def texts(args):
    locales = pathlib.Path(args.locales)
    en = json.loads((locales / "en.json").read_text(encoding="utf-8"))
    de = json.loads((locales / "de.json").read_text(encoding="utf-8"))
    failed, found = 0, 0
    for page in pages(args.docs):
        text = page.read_text(encoding="utf-8")
        for m in QUOTE.finditer(re.sub(r"\s*\n\s*", " ", text)):
            found += 1
            english, german = m.group(1), m.group(2)
            keys = [k for k, v in en.items() if v == english]
            if not any(de.get(k) == german for k in keys):
                failed += 1
                why = "no English text is" if not keys else f"the German of {', '.join(keys)} is not"
                print(f"{page}: \"{english}\" („{german}“): {why} this")
        for link in broken_links(page):
            failed += 1
            print(f"{page}: link {link}")
    if found == 0:
        print("no page quotes an interface text")
        return 1
    print(f"{found} quoted interface texts; {failed} wrong texts or broken links")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["commands", "texts"])
    parser.add_argument("--server")
    parser.add_argument("--agent")
    parser.add_argument("--locales")
    parser.add_argument("--in-netns", action="store_true")
    parser.add_argument("docs", nargs="+", help="pages, or folders of pages")
    args = parser.parse_args()
    return commands(args) if args.mode == "commands" else texts(args)


if __name__ == "__main__":
    sys.exit(main())
