#!/usr/bin/env python3
"""Writes internal/i18n/locales/en.json and de.json from the text tables.

The tables are tools/catalog/texts/<family>.tsv, one key per line:
    key <TAB> English text <TAB> German text
"\\n" in a text stands for a line break, "\\t" for a tab and "\\\\" for a
backslash; any other backslash is kept as it is (C:\\inetpub stays readable).

The key set must equal internal/i18n/testdata/keys.txt, and both languages
must consume the same arguments. Run from anywhere: python3 tools/catalog/build.py
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEXTS = ROOT / "tools" / "catalog" / "texts"
KEYS = ROOT / "internal" / "i18n" / "testdata" / "keys.txt"
LOCALES = ROOT / "internal" / "i18n" / "locales"

VERB = re.compile(r"%(?:\[(\d+)\])?([-+# 0]*\d*(?:\.\d+)?)([a-zA-Z%])")


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "nt\\":
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def placeholders(text):
    """The arguments a text consumes: a set of (argument number, verb)."""
    used = set()
    next_arg = 1
    for m in VERB.finditer(text):
        index, verb = m.group(1), m.group(3)
        if verb == "%":
            continue
        if index is not None:
            next_arg = int(index)
        used.add((next_arg, verb))
        next_arg += 1
    return used


def load_tables():
    rows = {}
    problems = []
    for path in sorted(TEXTS.glob("*.tsv")):
        for no, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if not line.strip():
                continue
            parts = line.split("\t")
            where = f"{path.name}:{no}"
            if len(parts) != 3:
                problems.append(f"{where}: want 3 columns, have {len(parts)}")
                continue
            key, en, de = parts[0], unescape(parts[1]), unescape(parts[2])
            if key in rows:
                problems.append(f"{where}: {key} appears twice")
            rows[key] = (en, de, where)
    return rows, problems


def main():
    keys = [k for k in KEYS.read_text(encoding="utf-8").split("\n") if k]
    rows, problems = load_tables()
    missing = [k for k in keys if k not in rows]
    extra = sorted(set(rows) - set(keys))
    problems += [f"missing key {k}" for k in missing]
    problems += [f"{rows[k][2]}: {k} is not a catalogue key" for k in extra]
    for key in keys:
        if key not in rows:
            continue
        en, de, where = rows[key]
        if not en.strip():
            problems.append(f"{where}: {key} has no English text")
        if not de.strip():
            problems.append(f"{where}: {key} has no German text")
            continue
        if placeholders(en) != placeholders(de):
            problems.append(f"{where}: {key}: arguments differ: {sorted(placeholders(en))} vs {sorted(placeholders(de))}")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        sys.exit(1)
    ordered = sorted(keys)
    en_out = {k: rows[k][0] for k in ordered}
    de_out = {k: rows[k][1] for k in ordered}
    for name, table in (("en", en_out), ("de", de_out)):
        text = json.dumps(table, ensure_ascii=False, indent=2) + "\n"
        (LOCALES / f"{name}.json").write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
