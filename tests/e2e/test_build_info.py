"""cmake/build_info.cmake, the version, commit and build date every build
takes from git: run on throwaway trees (a repository with a commit of a known
time, a tree without git, a tree inside another repository, values given on
the command line), it writes the texts the binary and the Debian package
report; they depend on the commit only, never on the clock or the time zone,
and an unchanged commit leaves the files untouched."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ROOT

SCRIPT = os.path.join(ROOT, "cmake", "build_info.cmake")
CMAKE = shutil.which("cmake")
GIT = shutil.which("git")
# Debian's upstream version without a revision: a digit first, then letters,
# digits and . + ~
DEBIAN_VERSION = re.compile(r"^[0-9][A-Za-z0-9.+~]*$")


@unittest.skipUnless(CMAKE and GIT, "needs cmake and git")
class BuildInfoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvane-build-info-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def repository(self, path, committed="2026-12-15T23:30:00+00:00"):
        """A repository at path with one commit made (and committed) at that time."""
        os.makedirs(path, exist_ok=True)
        env = dict(os.environ, GIT_AUTHOR_DATE="2020-01-01T00:00:00+00:00", GIT_COMMITTER_DATE=committed,
                   GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.org", GIT_COMMITTER_NAME="c",
                   GIT_COMMITTER_EMAIL="c@example.org", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for args in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "first"]):
            subprocess.run([GIT, "-C", path, *args], env=env, check=True, capture_output=True)
        return subprocess.run([GIT, "-C", path, "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()

    def run_script(self, source, tz="UTC", **values):
        out = os.path.join(self.dir, "out")
        os.makedirs(out, exist_ok=True)
        header, package = os.path.join(out, "values.hpp"), os.path.join(out, "package_version.txt")
        args = [CMAKE, f"-DSOURCE_DIR={source}", f"-DOUTPUT={header}", f"-DPACKAGE_VERSION_FILE={package}"]
        args += [f"-D{name}={value}" for name, value in values.items()]
        result = subprocess.run(args + ["-P", SCRIPT], capture_output=True, text=True,
                                env=dict(os.environ, TZ=tz, GIT_CONFIG_GLOBAL="/dev/null"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(header) as f:
            defines = dict(re.findall(r'^#define QUORVANE_(\w+) "([^"]*)"$', f.read(), re.M))
        with open(package) as f:
            return defines, f.read(), (header, package)

    def test_texts_by_tree(self):
        repo = os.path.join(self.dir, "repo")
        commit = self.repository(repo)
        plain = os.path.join(self.dir, "tarball")
        os.makedirs(plain)
        inside = os.path.join(repo, "unpacked")
        os.makedirs(inside)
        version = f"0.0.0~git20261215.{commit[:12]}"
        cases = [
            # (tree, time zone, values given, VERSION, COMMIT, DATE, package version)
            (repo, "UTC", {}, version, commit, "2026-12-15T23:30:00Z", version),
            # the same commit seen from Tokyo, where it was already the 16th
            (repo, "Asia/Tokyo", {}, version, commit, "2026-12-15T23:30:00Z", version),
            # the fallbacks given as the build's defaults change nothing
            (repo, "UTC", {"VERSION": "dev", "COMMIT": "none", "DATE": "unknown"},
             version, commit, "2026-12-15T23:30:00Z", version),
            (plain, "UTC", {}, "dev", "none", "unknown", "0.0.0~dev"),
            (inside, "UTC", {}, "dev", "none", "unknown", "0.0.0~dev"),
            (repo, "UTC", {"VERSION": "1.2.3"}, "1.2.3", commit, "2026-12-15T23:30:00Z", "1.2.3"),
            (plain, "UTC", {"VERSION": "1.0-rc1", "COMMIT": "abc123", "DATE": "2026-12-14"},
             "1.0-rc1", "abc123", "2026-12-14", "0.0.0~1.0rc1"),
        ]
        for tree, tz, values, *expected in cases:
            with self.subTest(tree=tree, tz=tz, values=values):
                defines, package, _ = self.run_script(tree, tz, **values)
                self.assertEqual([defines["VERSION"], defines["COMMIT"], defines["DATE"], package],
                                 expected[:3] + [expected[3] + "\n"])
                self.assertRegex(package.strip(), DEBIAN_VERSION)

    @unittest.skipUnless(shutil.which("dpkg"), "needs dpkg")
    def test_a_later_commit_sorts_after_an_earlier_one_for_dpkg(self):
        self.repository(os.path.join(self.dir, "a"), committed="2026-12-15T10:00:00+00:00")
        earlier = self.run_script(os.path.join(self.dir, "a"))[1].strip()
        self.repository(os.path.join(self.dir, "b"), committed="2026-12-16T10:00:00+00:00")
        later = self.run_script(os.path.join(self.dir, "b"))[1].strip()
        for low, high in ((earlier, later), ("0.0.0~dev", earlier), (later, "0.0.0"), (later, "0.1.0")):
            with self.subTest(low=low, high=high):
                compared = subprocess.run(["dpkg", "--compare-versions", low, "lt", high])
                self.assertEqual(compared.returncode, 0, f"{low} < {high}")

    def test_an_unchanged_commit_leaves_the_files_untouched(self):
        repo = os.path.join(self.dir, "repo")
        self.repository(repo)
        _, _, paths = self.run_script(repo)
        for path in paths:
            os.utime(path, (1_000_000_000, 1_000_000_000))
        self.run_script(repo)
        for path in paths:
            self.assertEqual(os.stat(path).st_mtime, 1_000_000_000, path)

    def test_texts_that_would_break_the_header_are_refused(self):
        plain = os.path.join(self.dir, "plain")
        os.makedirs(plain)
        for value in ('1"2', "1\\2"):
            with self.subTest(value=value):
                result = subprocess.run([CMAKE, f"-DSOURCE_DIR={plain}", f"-DOUTPUT={self.dir}/h",
                                         f"-DPACKAGE_VERSION_FILE={self.dir}/p", f"-DVERSION={value}",
                                         "-P", SCRIPT], capture_output=True, text=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("may not hold a quote", result.stderr)
                self.assertFalse(os.path.exists(f"{self.dir}/h"))


if __name__ == "__main__":
    unittest.main()
