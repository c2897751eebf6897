"""The Debian package: it installs with dpkg, declares its runtime libraries,
ships the unit and the sample configuration, and the installed binary runs."""

import os
import shlex
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.request

import doc_links
from harness import ROOT, free_port

PACKAGE = os.environ.get("QUORVANE_PACKAGE", "")
SCRIPT = os.path.join(ROOT, "scripts", "run-sandbox")
DOC_DIR = "/usr/share/doc/quorvane"


@unittest.skipUnless(PACKAGE and os.path.exists(PACKAGE), "no package built (make package)")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("dpkg"), "installing a package needs root and dpkg")
class PackageTest(unittest.TestCase):
    def test_install_run_and_remove(self):
        fields = subprocess.run(["dpkg-deb", "-f", PACKAGE, "Package", "Depends"], capture_output=True,
                                text=True, check=True).stdout
        self.assertIn("Package: quorvane", fields)
        for library in ("libsqlite3", "libyaml-cpp", "libboost-json", "libssl", "libcrypt"):
            self.assertIn(library, fields)

        installed = subprocess.run(["dpkg", "-i", PACKAGE], capture_output=True, text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.addCleanup(subprocess.run, ["dpkg", "-r", "quorvane"], capture_output=True)
        files = subprocess.run(["dpkg", "-L", "quorvane"], capture_output=True, text=True).stdout.split()
        for path in ("/usr/bin/quorvane", "/usr/lib/systemd/system/quorvane.service",
                     "/usr/lib/systemd/system/quorvane-backup.service",
                     "/usr/lib/systemd/system/quorvane-backup.timer",
                     "/usr/share/doc/quorvane/config.yml.sample", "/usr/share/doc/quorvane/openapi.yaml",
                     "/usr/share/doc/quorvane/DEVELOPERS.md"):
            self.assertIn(path, files)
        self.installed_documentation_links_resolve(files)
        with open("/usr/lib/systemd/system/quorvane.service") as f:
            self.assertIn("ExecStart=/usr/bin/quorvane\n", f.read())

        self.backup_unit_runs()

        # the package's version is the one its binary reports
        package_version = subprocess.run(["dpkg-deb", "-f", PACKAGE, "Version"], capture_output=True,
                                         text=True, check=True).stdout.strip()
        version = subprocess.run(["/usr/bin/quorvane", "-version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^Quorvane v\S+ \(\S+\) built \S+\n$")
        self.assertTrue(version.stdout.startswith(f"Quorvane v{package_version} ("), (package_version, version))

        # a start against the sandbox of make run
        work = tempfile.mkdtemp(prefix="quorvane-package-")
        self.addCleanup(shutil.rmtree, work, True)
        port = free_port()
        env = dict(os.environ, QUORVANE_BIN="/usr/bin/quorvane", QUORVANE_DEMO_DIR=os.path.join(work, "demo"),
                   QUORVANE_LISTEN_ADDR=f"127.0.0.1:{port}")
        env.pop("QUORVANE_AUTHELIA_CONFIG", None)
        with open(os.path.join(work, "out.txt"), "w") as out:
            proc = subprocess.Popen([SCRIPT], env=env, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        try:
            body = None
            deadline = time.time() + 20
            while time.time() < deadline and body is None:
                try:
                    body = urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=2).read()
                except OSError:
                    time.sleep(0.1)
            if body is None:
                with open(os.path.join(work, "out.txt")) as out:
                    self.fail(f"the installed service did not answer:\n{out.read()}")
            self.assertIn(b'"status":"ok"', body)
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(40)
        self.assertEqual(proc.returncode, 0)

    def installed_documentation_links_resolve(self, files):
        """README and every file of docs/ are installed, and their links resolve there as in the tree."""
        shipped = ["README.md"] + [os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))]
        for name in shipped:
            self.assertIn(os.path.join(DOC_DIR, name), files)
        problems = doc_links.problems(DOC_DIR, doc_links.markdown_files(DOC_DIR))
        self.assertEqual(problems, [], "\n".join(problems))

    def backup_unit_runs(self):
        """The backup unit's own commands, as systemd would run them, against a
        database in a folder of the test's instead of /var/lib/quorvane."""
        with open("/usr/lib/systemd/system/quorvane-backup.service") as f:
            unit = f.read()
        if shutil.which("systemd-analyze"):
            checked = subprocess.run(["systemd-analyze", "verify",
                                      "/usr/lib/systemd/system/quorvane-backup.service",
                                      "/usr/lib/systemd/system/quorvane-backup.timer"],
                                     capture_output=True, text=True)
            self.assertNotIn("quorvane-backup", checked.stderr)
        state = tempfile.mkdtemp(prefix="quorvane-package-state-")
        self.addCleanup(shutil.rmtree, state, True)
        os.makedirs(os.path.join(state, "backups"))
        sqlite3.connect(os.path.join(state, "quorvane.db")).execute(
            "CREATE TABLE users (username TEXT)").connection.commit()
        for key in ("ExecStart=", "ExecStartPost="):
            line = next(l for l in unit.splitlines() if l.startswith(key))[len(key):]
            line = line.replace("%%", "%").replace("$$", "$").replace("/var/lib/quorvane", state)
            ran = subprocess.run(shlex.split(line), capture_output=True, text=True)
            self.assertEqual(ran.returncode, 0, (line, ran.stderr))
        copies = os.listdir(os.path.join(state, "backups"))
        self.assertEqual(len(copies), 1, copies)
        self.assertRegex(copies[0], r"^quorvane-\d{8}T\d{6}Z\.db$")
        copy = os.path.join(state, "backups", copies[0])
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
