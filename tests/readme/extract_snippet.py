#!/usr/bin/env python3
"""Code blocks of README.md that the tests run, so the README and the tests cannot drift apart.

A block is named by an HTML comment on the line right before its opening fence:

    <!-- snippet: linux/relay.c -->
    ```c
    ...
    ```

and a block that no test runs says why, the same way: ``<!-- not run: needs Windows -->``.

    extract_snippet.py README.md NAME           print one block
    extract_snippet.py README.md --all DIR      write every named block to DIR/NAME
    extract_snippet.py README.md --check "TITLE"...
        fail unless every block under each heading TITLE is named or says why it is not run

From Python: ``snippets(text)`` returns {name: code}; ``snippet(path, name)`` returns one.
"""
import pathlib
import re
import sys

MARKER = re.compile(r"^<!--\s*(snippet|not run):\s*(.+?)\s*-->\s*$")
FENCE = re.compile(r"^(`{3,}|~{3,})")
HEADING = re.compile(r"^(#+)\s+(.*?)\s*$")


class SnippetError(Exception):
    pass


def blocks(text):
    """Yields (line number, heading path, marker kind, marker text, code) for every fenced block."""
    lines = text.splitlines()
    headings = []
    i = 0
    while i < len(lines):
        heading = HEADING.match(lines[i])
        fence = FENCE.match(lines[i])
        if heading:
            level = len(heading.group(1))
            headings = [h for h in headings if h[0] < level] + [(level, heading.group(2))]
        elif fence:
            marker = MARKER.match(lines[i - 1]) if i > 0 else None
            end = i + 1
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            if end == len(lines):
                raise SnippetError(f"line {i + 1}: code block never closed")
            code = "".join(line + "\n" for line in lines[i + 1:end])
            yield (i + 1, [h[1] for h in headings], marker and marker.group(1),
                   marker and marker.group(2), code)
            i = end
        elif MARKER.match(lines[i]) and not (i + 1 < len(lines) and FENCE.match(lines[i + 1])):
            raise SnippetError(f"line {i + 1}: marker not followed by a code block")
        i += 1


def snippets(text):
    found = {}
    for line, _, kind, name, code in blocks(text):
        if kind != "snippet":
            continue
        if name in found:
            raise SnippetError(f"line {line}: snippet {name} is named twice")
        found[name] = code
    return found


def snippet(readme, name):
    found = snippets(pathlib.Path(readme).read_text(encoding="utf-8"))
    if name not in found:
        raise SnippetError(f"{readme} has no snippet {name}")
    return found[name]


def unmarked_blocks(text, title):
    """Line numbers of the blocks under heading TITLE that are neither named nor excused."""
    return [line for line, headings, kind, _, _ in blocks(text)
            if title in headings and kind is None]


def main(argv):
    if len(argv) != 3 and not (len(argv) == 4 and argv[2] == "--all" or
                               len(argv) >= 4 and argv[2] == "--check"):
        sys.exit(__doc__)
    readme = pathlib.Path(argv[1])
    text = readme.read_text(encoding="utf-8")
    try:
        if argv[2] == "--all":
            for name, code in snippets(text).items():
                target = pathlib.Path(argv[3]) / name
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(code, encoding="utf-8")
                print(name)
        elif argv[2] == "--check":
            for title in argv[3:]:
                if not any(title in headings for _, headings, _, _, _ in blocks(text)):
                    raise SnippetError(f"no code block under a heading {title!r}")
                missing = unmarked_blocks(text, title)
                if missing:
                    raise SnippetError(
                        f"under {title!r}, blocks at lines {missing} say neither "
                        "'<!-- snippet: NAME -->' nor '<!-- not run: WHY -->'")
        else:
            sys.stdout.write(snippet(readme, argv[2]))
    except SnippetError as error:
        sys.exit(f"{readme}: {error}")


if __name__ == "__main__":
    main(sys.argv)
