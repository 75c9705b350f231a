"""What extract_snippet finds in a README, and the README mistakes it refuses."""
import unittest

from extract_snippet import SnippetError, snippets, unmarked_blocks

GOOD = """# Title
<!-- snippet: a.sh -->
```sh
echo a
# not a heading
```

## Quick starts
<!-- snippet: dir/b.c -->
~~~c
int b;
~~~
<!-- not run: needs Windows -->
```bat
relay.exe
```

## Later
```
unmarked outside the section
```
"""


class ExtractSnippetTest(unittest.TestCase):
    def test_named_blocks_are_found_with_their_code(self):
        self.assertEqual(snippets(GOOD), {"a.sh": "echo a\n# not a heading\n", "dir/b.c": "int b;\n"})

    def test_a_section_whose_blocks_are_all_named_or_excused_passes(self):
        self.assertEqual(unmarked_blocks(GOOD, "Quick starts"), [])
        self.assertEqual(unmarked_blocks(GOOD, "Later"), [19])

    def test_an_unmarked_block_in_a_subsection_is_reported(self):
        text = GOOD.replace("## Later", "### Sub\n```\nx\n```\n## Later")
        self.assertEqual(unmarked_blocks(text, "Quick starts"), [19])

    def test_readme_mistakes_are_refused(self):
        cases = {
            "a block never closed": "<!-- snippet: a -->\n```\necho\n",
            "a marker without a block": "<!-- snippet: a -->\ntext\n```\nx\n```\n",
            "one name twice": "<!-- snippet: a -->\n```\n1\n```\n<!-- snippet: a -->\n```\n2\n```\n",
        }
        for what, text in cases.items():
            with self.subTest(what), self.assertRaises(SnippetError):
                snippets(text)


if __name__ == "__main__":
    unittest.main()
