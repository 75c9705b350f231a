#!/usr/bin/env python3
"""Every link from README.md and docs/*.md to a file or heading of this repository resolves.

    check_links.py SOURCE_DIR

A link is [text](target): a target with a scheme (https:, mailto:) is left alone; any other
names a file relative to the linking file, optionally with #anchor, or only #anchor in the same
file. An anchor is a heading's text as GitHub makes it: lower case, punctuation dropped, spaces
as dashes.
"""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*$")
FENCE = re.compile(r"^(`{3,}|~{3,})")


def prose_lines(text):
    """The lines outside fenced code blocks."""
    fence = None
    for line in text.splitlines():
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
        elif fence is not None and line.startswith(fence):
            fence = None
        elif fence is None:
            yield line


def anchor(heading):
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    return {anchor(m.group(1)) for line in prose_lines(path.read_text(encoding="utf-8"))
            if (m := HEADING.match(line))}


def broken_links(source):
    documents = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    broken = []
    for document in documents:
        for line in prose_lines(document.read_text(encoding="utf-8")):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, fragment = target.partition("#")
                linked = (document.parent / file_part).resolve() if file_part else document
                name = f"{document.relative_to(source)}: {target}"
                if not linked.exists():
                    broken.append(f"{name} (no such file)")
                elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                    broken.append(f"{name} (no such heading)")
    return broken


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    broken = broken_links(pathlib.Path(argv[1]))
    for link in broken:
        print("broken link:", link)
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main(sys.argv)
