#!/usr/bin/env python3
"""The programs and their tests stand on the library's public face.

    include_rule_test.py SOURCE

Every quoted #include in tools/ must name a file beside the includer, in tools/ or include/, a
header the build generates (embedded/), or one of the headers mirdane_programs_support names
(src/programs_support/CMakeLists.txt); tests/cli/ and tests/daemon/ may also name tests/support/
and the faked boards of tests/linux/.
Anything else found in src/ is a reach into the library's insides and is reported, file and line.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SUFFIXES = {".h", ".cpp"}


def support_headers(source):
    text = (source / "src/programs_support/CMakeLists.txt").read_text(encoding="utf-8")
    listed = re.findall(r"(?:set\(mirdane_support_headers|APPEND mirdane_support_headers)([^)]*)\)",
                        text)
    return {name for group in listed for name in group.split()}


def reaches(source, folders, allowed_roots, support):
    found = []
    for folder in folders:
        for path in sorted((source / folder).rglob("*")):
            if path.suffix not in SUFFIXES:
                continue
            text = path.read_text(encoding="utf-8")
            for match in INCLUDE.finditer(text):
                name = match.group(1)
                roots = [path.parent, *(source / root for root in allowed_roots)]
                if any((root / name).is_file() for root in roots) or name.startswith("embedded/"):
                    continue
                if name in support:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                where = "src/" if (source / "src" / name).is_file() else "nowhere known"
                found.append(f"{path.relative_to(source)}:{line}: {name} (found in {where})")
    return found


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    source = pathlib.Path(argv[1])
    support = support_headers(source)
    if not support:
        sys.exit("no header named in src/programs_support/CMakeLists.txt")
    found = reaches(source, ["tools"], ["tools", "include"], support)
    found += reaches(source, ["tests/cli", "tests/daemon"], ["tools", "include", "tests/support",
                                                             "tools/mirdane", "tools/mirdaned",
                                                             "tests/linux"],
                     support)
    for line in found:
        print(line)
    if found:
        sys.exit(f"{len(found)} include(s) reach past include/ and the programs' support")
    print("every include in tools/, tests/cli/ and tests/daemon/ is public or one of",
          sorted(support))


if __name__ == "__main__":
    main(sys.argv)
