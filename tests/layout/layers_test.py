#!/usr/bin/env python3
# ctest-label: layout
# The layers checker on small trees of its own: what it refuses, with which line, and what it lets by.
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layers.py")

README = """# Tree

### Layers

From the ground up, a file includes only files of its own layer and of the layers before it.

1. `platform/`: the ground.
2. `helper/src/base/`, `helper/src/peer/`: two peers.
3. `helper/src/top/`, `helper/src/base/raised`: the top, and one file of base/ raised to it.

## Next
"""


def run(files, *args, readme=README):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        if readme is not None:
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write(readme)
        done = subprocess.run([sys.executable, CHECKER, "--root", root, *args],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


# Files every tree of the table starts from: one file of each prefix, so that none names no file.
GROUND = {"platform/error.h": '#include <string>\n#include "generated_table.h"\n',
          "helper/src/base/home.h": '#include "platform/error.h"\n',
          "helper/src/base/raised.cpp": '#include "helper/src/top/run.h"\n',
          "helper/src/peer/link.h": '#include "helper/src/base/home.h"\n',
          "helper/src/top/run.h": '#include "helper/src/peer/link.h"\n',
          "helper/src/tests/skipped.cpp": '#include "helper/src/top/run.h"\n',
          "tray/build-ci/skipped.h": '#include "helper/src/top/run.h"\n'}


class Layers(unittest.TestCase):
    def test_the_tree_of_the_table(self):
        cases = [  # (what, extra files, exit code, output)
            ("downward, peer and unmatched includes pass, tests/ and build dirs are not read",
             {"helper/src/base/home.cpp": '#include "helper/src/base/home.h"\n#include "helper/src/peer/link.h"\n'},
             0, ""),
            ("an include of a later layer is refused with its line and both layers",
             {"helper/src/peer/link.cpp": '#include "helper/src/peer/link.h"\n\n  # include "helper/src/top/run.h"\n'},
             1, 'helper/src/peer/link.cpp:3: includes "helper/src/top/run.h" (layer 3, `helper/src/top/`), '
                "above its own layer 2 (`helper/src/peer/`)\n"),
            ("the longest prefix places the included file",
             {"platform/json.cpp": '#include "helper/src/base/raised.h"\n'},
             1, 'platform/json.cpp:1: includes "helper/src/base/raised.h" (layer 3, `helper/src/base/raised`), '
                "above its own layer 1 (`platform/`)\n"),
            ("a source file of no layer is refused",
             {"tray/core/state.h": "", "src/main.txt": ""},
             1, "tray/core/state.h is in no layer of README's Layers\n"),
        ]
        for what, extra, code, output in cases:
            with self.subTest(what):
                self.assertEqual(run({**GROUND, **extra}), (code, output))

    def test_the_readme(self):
        cases = [  # (what, README, exit code, output)
            ("no list", "# Tree\n\n## Layout\n", 1, 'has no "### Layers" section'),
            ("a line without its prefixes", README.replace("1. `platform/`:", "1. platform/:"), 1,
             "a layer's line does not start with its `prefixes`"),
            ("a prefix on two lines", README.replace("`helper/src/top/`,", "`helper/src/peer/`,"), 1,
             "`helper/src/peer/` is named on two lines"),
            ("a prefix of no file", README.replace("the ground.", "the ground.\n1. `workspace-paths/`: gone."), 1,
             "`workspace-paths/` of README's Layers is the layer of no file"),
        ]
        for what, readme, code, output in cases:
            with self.subTest(what):
                got_code, got = run(GROUND, readme=readme)
                self.assertEqual(got_code, code)
                self.assertIn(output, got)

    def test_another_readme_may_name_files_the_tree_has_not(self):
        with tempfile.TemporaryDirectory() as other:
            readme = os.path.join(other, "README.md")
            with open(readme, "w") as f:
                f.write(README.replace("the ground.", "the ground.\n1. `workspace-paths/`: not yet."))
            self.assertEqual(run(GROUND, "--readme", readme, readme=None), (0, ""))

    def test_cycles(self):
        self.assertEqual(run(GROUND, "--cycles", "helper/src"), (0, "base, peer, top\n"))
        self.assertEqual(run(GROUND, "--cycles", "platform/"), (0, "no include circle under platform/\n"))


if __name__ == "__main__":
    unittest.main()
