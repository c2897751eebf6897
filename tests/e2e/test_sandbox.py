"""`make run`'s sandbox: it sets itself up, prints the web page's address, the
token and three curl commands, and those work as printed; a second run reuses
it."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import BIN, free_port

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-sandbox")


class SandboxTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvane-sandbox-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.port = free_port()
        self.env = dict(os.environ, QUORVANE_BIN=BIN, QUORVANE_DEMO_DIR=os.path.join(self.dir, "demo"),
                        QUORVANE_LISTEN_ADDR=f"127.0.0.1:{self.port}", ASAN_OPTIONS="detect_leaks=0")
        self.env.pop("QUORVANE_AUTHELIA_CONFIG", None)

    def run_sandbox(self):
        out = open(os.path.join(self.dir, f"out-{time.time()}.txt"), "w+")
        self.addCleanup(out.close)
        proc = subprocess.Popen([SCRIPT], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            out.seek(0)
            text = out.read()
            if "Starting API server" in text:
                time.sleep(0.3)
                out.seek(0)
                return proc, out.read()
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        os.killpg(proc.pid, signal.SIGKILL)
        self.fail(f"sandbox did not start:\n{text}")

    def stop(self, proc):
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(40)

    def test_the_printed_commands_work(self):
        if any(os.path.exists(p) for p in ("/opt/authelia/configuration.yml", "/etc/authelia/configuration.yml",
                                           "/config/configuration.yml")):
            self.skipTest("an Authelia configuration is installed on this host")
        proc, text = self.run_sandbox()
        token = re.search(r"Bearer token \(the sandbox's session secret\): (\S+)", text).group(1)
        page = re.search(r"^Web page: (\S+)$", text, re.M).group(1)
        self.assertEqual(page, f"http://127.0.0.1:{self.port}/admin/")
        with urllib.request.urlopen(page, timeout=30) as answer:
            self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
            self.assertIn(b"Administrator token", answer.read())
        commands = re.findall(r"^  (curl (?:.*\\\n)*.*)$", text, re.M)
        self.assertEqual(len(commands), 3, text)
        outputs = [subprocess.run(["bash", "-c", c], capture_output=True, text=True, timeout=60).stdout
                   for c in commands]
        self.stop(proc)
        self.assertIn('"created":2', outputs[0])
        self.assertIn('"username":"carol"', outputs[1])
        self.assertIn('"username":"alice"', outputs[1])
        self.assertEqual(outputs[2], '{"message":"User carol deleted","success":true}\n')
        self.assertIn(token, open(os.path.join(self.dir, "demo", "configuration.yml")).read())

        # a second run reuses the sandbox: same token, the users still there
        proc, text = self.run_sandbox()
        self.stop(proc)
        self.assertIn(token, text)
        self.assertNotIn("Applied migration", text)
        self.assertIn("✓ Imported 3 existing users from users.yml", text)


if __name__ == "__main__":
    unittest.main()
