"""The documentation's links: every relative link of README.md, DEVELOPERS.md
and docs/*.md names a file that exists and every #anchor a heading of its
file (as GitHub names heading anchors); external addresses are well-formed
http(s) URLs (never fetched). README stays short and its contents name every
file of docs/. The checker itself is tried on broken links first."""

import os
import shutil
import tempfile
import unittest

import doc_links
from harness import ROOT

# README is what an operator reads first: what it is, the two commands, a
# quick start and the contents; everything else lives in docs/.
README_MOST_LINES = 120


def documentation_files(root):
    docs = sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    return ["README.md", "DEVELOPERS.md"] + docs


class CheckerTest(unittest.TestCase):
    """Each case is a file's text and what the checker must say of it."""

    TARGET = "# Target\n\n## Second `part`\n\n## Second part\n\n### Authelia's own rules (4.39)\n\nText.\n"

    CASES = [
        # (text of a.md, expected problems as (line, target, reason part); [] for none)
        ("[b](b.md) [t](target.md) ![i](img.png) [d](sub/)\n", []),
        ("[t](target.md#second-part) [t](target.md#second-part-1) [t](target.md#authelias-own-rules-439)\n", []),
        ("[t](target.md#target)\n", []),
        ("# Here\n\n[self](#here) [self](#nowhere)\n", [(3, "#nowhere", "no heading gives #nowhere")]),
        ("[gone](missing.md)\n", [(1, "missing.md", "no such file")]),
        ("text\n\n[t](target.md#second-part-2)\n", [(3, "target.md#second-part-2", "no heading")]),
        ("[wrapped\nlink text](target.md#absent)\n", [(1, "target.md#absent", "no heading")]),
        ('<img src="nothere.png" alt="x">\n', [(1, "nothere.png", "no such file")]),
        ("[ref]: missing-ref.md\n", [(1, "missing-ref.md", "no such file")]),
        ("```sh\n[not a link](missing.md)\n```\n\n`[code](missing.md)`\n", []),
        ("[up](../outside.md)\n", [(1, "../outside.md", "leads outside")]),
        ("[abs](/etc/passwd)\n", [(1, "/etc/passwd", "absolute path")]),
        ("[img anchor](img.png#x)\n", [(1, "img.png#x", "not Markdown")]),
        ("[e](https://www.authelia.com) [e](http://127.0.0.1:8080/admin/) [m](mailto:root@localhost)\n", []),
        ("[e](https://exa_mple.org/)\n", [(1, "https://exa_mple.org/", "not a host name")]),
        ("[e](https://example.org:99999/)\n", [(1, "https://example.org:99999/", "out of range")]),
        ("[e](ftp://example.org/)\n", [(1, "ftp://example.org/", "neither http nor https")]),
        ("[e](https:///nohost)\n", [(1, "https:///nohost", "names no host")]),
        ("[e]()\n", [(1, "", "empty link")]),
    ]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvane-links-")
        self.addCleanup(shutil.rmtree, self.root, True)
        inside = os.path.join(self.root, "inside")
        os.makedirs(os.path.join(inside, "sub"))
        with open(os.path.join(inside, "target.md"), "w") as f:
            f.write(self.TARGET)
        for name in ("b.md", "img.png"):
            open(os.path.join(inside, name), "w").close()
        open(os.path.join(self.root, "outside.md"), "w").close()
        self.inside = inside

    def test_cases(self):
        for text, expected in self.CASES:
            with self.subTest(text=text):
                with open(os.path.join(self.inside, "a.md"), "w") as f:
                    f.write(text)
                found = doc_links.problems(self.inside, ["a.md"])
                self.assertEqual(len(found), len(expected), found)
                for problem, (line, target, reason) in zip(found, expected):
                    self.assertTrue(problem.startswith(f"a.md:{line}: {target!r}: "), problem)
                    self.assertIn(reason, problem)

    def test_anchors_as_github_names_them(self):
        text = ("# Quorvane\n\n## What it does\n\n## The API\n\n## The API\n\n### `GET /api/users` and *more*\n\n"
                "## Straße & Müller\n\n## [Linked](x.md) heading\n\nSetext\n======\n\n```\n# not a heading\n```\n")
        self.assertEqual(doc_links.anchors(text),
                         {"quorvane", "what-it-does", "the-api", "the-api-1", "get-apiusers-and-more",
                          "straße--müller", "linked-heading", "setext"})


class DocumentationLinksTest(unittest.TestCase):
    def test_every_link_resolves(self):
        problems = doc_links.problems(ROOT, documentation_files(ROOT))
        self.assertEqual(problems, [], "\n".join(problems))

    def test_readme_is_short_and_its_contents_name_every_document(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertLessEqual(text.count("\n"), README_MOST_LINES)
        self.assertIn("## Contents", text)
        targets = {target.partition("#")[0] for _, target in doc_links.links(text)}
        for name in documentation_files(ROOT)[1:]:
            with self.subTest(document=name):
                self.assertIn(name, targets)
        self.assertIn("docs/openapi.yaml", targets)


if __name__ == "__main__":
    unittest.main()
