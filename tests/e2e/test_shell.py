"""The process entry: options, version, help, configuration failures, start-up order."""

import os
import re
import shutil
import subprocess
import unittest

from harness import BIN, ROOT, Sandbox, built_from

HELP = """Usage of {prog}:
  -bootstrap
    \tRun bootstrap process only (first-time setup)
  -config string
    \tPath to Authelia configuration.yml (default: auto-discover)
  -db string
    \tSQLite database path (default "quorvane.db")
  -listen string
    \tAPI server listen address (default: from config.yml or 127.0.0.1:8080)
  -log-level string
    \tLog level (debug, info, warn, error) (default: from config.yml or info)
  -version
    \tShow version information
Commands (after the options):
  token create NAME | token list | token revoke NAME
    \tCreate, list or revoke the named administrator tokens of the database (-db)
  backup FILE
    \tCopy the database (-db) while the service runs into FILE, a new file of mode 0600
Environment:
  QUORVANE_DB_PATH
    \tSQLite database path, when neither -db nor config.yml gives one
  QUORVANE_LISTEN_ADDR
    \tListen address, when neither -listen nor config.yml gives one
  QUORVANE_LOG_LEVEL
    \tLog level, when neither -log-level nor config.yml gives one
  QUORVANE_HASH_WORKERS
    \tRuns of Authelia's hash command at once (default: the usable cores, capped by memory)
  QUORVANE_AUDIT_RETENTION_DAYS
    \tDays of the audit trail kept (default 0: every row)
  QUORVANE_SYNC_LOG_RETENTION_DAYS
    \tDays of sync_logs kept (default 0: every row)
  QUORVANE_USERNAME_REUSE_DAYS
    \tDays a deleted username is not given to a new user without "reuse" (default 0: off)
  QUORVANE_TRUSTED_PROXIES
    \tReverse proxies whose X-Forwarded-For is believed: addresses or CIDR ranges (default: none)
  QUORVANE_PORTAL_URL
    \tPortal address in the welcome mail (default: Authelia's session.cookies authelia_url)
  AUTHELIA_SESSION_SECRET_FILE
    \tFile holding the session secret, as for Authelia (the first token)
  X_AUTHELIA_CONFIG_FILTERS
    \tAuthelia's configuration filters; "template" is applied as Authelia does
"""


def expected_banner():
    """The banner of a binary built from this tree."""
    version, commit, date = built_from()
    return f"Quorvane v{version} ({commit}) built {date}\n"


def help_entries(section):
    """The names a section of the help text lists ("Usage", "Commands", "Environment")."""
    sections = re.split(r"^(?=\S)", HELP, flags=re.M)
    body = next(s for s in sections if s.startswith(section))
    return [line.strip() for line in body.splitlines()[1:] if line.startswith("  ") and not line.startswith("    ")]

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: "


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_version_prints_the_banner_without_any_configuration(self):
        empty = self.box.path("empty")
        os.makedirs(empty)
        for args in (["-version"], ["--version", "-bootstrap"], ["-version=true"]):
            result = self.box.run(*args, base=False, env={"PATH": empty})
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(result.stdout, expected_banner())
            self.assertEqual(result.stderr, "")
        self.assertFalse(os.path.exists(self.box.path("quorvane.db")))

    def test_the_version_is_the_commits(self):
        version, commit, date = built_from()
        if (version, commit, date) == ("dev", "none", "unknown"):
            self.skipTest("built outside a git tree")
        # the commit's date in UTC, as git records it for that commit
        recorded = subprocess.run(["git", "-C", ROOT, "show", "-s", "--format=%cd",
                                   "--date=format-local:%Y-%m-%dT%H:%M:%SZ", commit],
                                  capture_output=True, text=True, env=dict(os.environ, TZ="UTC"))
        self.assertEqual(recorded.returncode, 0, recorded.stderr)
        self.assertEqual(date, recorded.stdout.strip())
        self.assertRegex(commit, "^[0-9a-f]{40}$")
        self.assertEqual(version, f"0.0.0~git{date[:10].replace('-', '')}.{commit[:12]}")

    def test_help_goes_to_stderr_and_exits_zero(self):
        for flag in ("-h", "-help", "--help"):
            result = self.box.run(flag, base=False)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr, HELP.format(prog=BIN))

    def test_help_names_what_the_documentation_names(self):
        with open(os.path.join(ROOT, "docs", "configuration.md"), encoding="utf-8") as f:
            documented = f.read()
        # the command line table: | `-config PATH` | ... |, | `-h`, `-help` | ... |
        table = {option for cell in re.findall(r"^\s*\| (`-[^|]*)\|", documented, re.M)
                 for option in re.findall(r"`(-[a-z-]+)", cell)}
        listed = [entry.split()[0] for entry in help_entries("Usage")]
        self.assertEqual(sorted(table), sorted(listed + ["-h", "-help"]))
        # every variable the documentation or the sources name is listed
        environment = help_entries("Environment")
        self.assertEqual(sorted(set(re.findall(r"\bQUORVANE_[A-Z_]*[A-Z]\b", documented))),
                         sorted(n for n in environment if n.startswith("QUORVANE_")))
        named = set()
        for folder, _, files in os.walk(os.path.join(ROOT, "src")):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    named |= set(re.findall(r'"((?:QUORVANE|AUTHELIA|X_AUTHELIA)_[A-Z_]*[A-Z])"', f.read()))
        self.assertEqual(sorted(named), sorted(environment))

    def test_every_listed_option_is_one_the_parser_takes(self):
        for entry in help_entries("Usage"):
            option, *kind = entry.split()
            with self.subTest(option=option):
                args = [option, "x"] if kind == ["string"] else [option]
                result = self.box.run(*args, "-version", base=False)
                self.assertEqual((result.returncode, result.stdout), (0, expected_banner()), result)

    def test_bad_options_name_the_option_then_show_help(self):
        cases = {
            ("-nope",): "flag provided but not defined: -nope",
            ("-db",): "flag needs an argument: -db",
            ("-bootstrap=maybe",): 'invalid boolean value "maybe" for -bootstrap: parse error',
        }
        for args, message in cases.items():
            result = self.box.run(*args, base=False)
            self.assertEqual(result.returncode, 2, result)
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr, message + "\n" + HELP.format(prog=BIN))

    def test_missing_configuration_is_fatal(self):
        result = self.box.run("-config", self.box.path("nope.yml"), base=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertRegex(result.stderr, "^" + LOG_PREFIX + re.escape(
            "Failed to load configuration: failed to discover Authelia config: "
            "specified config path does not exist: " + self.box.path("nope.yml")) + "\n$")

    def test_no_configuration_anywhere(self):
        for fixed in ("/opt/authelia/configuration.yml", "/etc/authelia/configuration.yml",
                      "/config/configuration.yml"):
            if os.path.exists(fixed):
                self.skipTest(f"{fixed} exists on this host")
        os.makedirs(self.box.path("a", "b"))
        proc = __import__("subprocess").run([BIN], cwd=self.box.path("a", "b"), env=self.box.env,
                                            capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr, "^" + LOG_PREFIX + re.escape(
            "Failed to load configuration: failed to discover Authelia config: "
            "could not find Authelia configuration.yml in any known location") + "\n$")

    def test_bootstrap_creates_the_database_and_exits(self):
        result = self.box.run("-bootstrap")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("✓ Applied migration: initial_schema (v1)\n"
                      "✓ Applied migration: admin_tokens_and_audit (v2)\n"
                      "✓ Applied migration: user_attributes (v3)\n"
                      "✓ Applied migration: users_file_state (v4)\n"
                      "✓ Applied migration: audit_changes (v5)\n"
                      "✓ Applied migration: departed_users (v6)\n"
                      "✓ Applied migration: user_expiry (v7)\n"
                      "✓ Applied migration: users_search (v8)\n"
                      "✓ Applied migration: users_file_replaced (v9)\n"
                      "✓ Applied migration: users_file_seal (v10)\n", result.stdout)
        lines = result.stderr.splitlines()
        self.assertRegex(lines[0], "^" + LOG_PREFIX + "Checking/bootstraping...$")
        self.assertRegex(lines[-1], "^" + LOG_PREFIX + "Bootstrap completed successfully$")
        self.assertEqual(self.box.query("SELECT version, name FROM schema_migrations"),
                         [(1, "initial_schema"), (2, "admin_tokens_and_audit"),
                          (3, "user_attributes"), (4, "users_file_state"),
                          (5, "audit_changes"), (6, "departed_users"),
                          (7, "user_expiry"), (8, "users_search"),
                          (9, "users_file_replaced"), (10, "users_file_seal")])
        again = self.box.run("-bootstrap")
        self.assertEqual(again.returncode, 0, again)
        self.assertNotIn("Applied migration", again.stdout)

    def test_discovery_in_working_directory_and_its_parent(self):
        result = self.box.run("-bootstrap", "-db", "x.db", base=False)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(os.path.exists(self.box.path("x.db")))
        os.makedirs(self.box.path("sub"))
        proc = __import__("subprocess").run([BIN, "-bootstrap", "-db", "y.db"], cwd=self.box.path("sub"),
                                            env=self.box.env, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.exists(self.box.path("sub", "y.db")))

    def test_database_path_precedence(self):
        env_db = self.box.path("from-env.db")
        # -db with its default value does not override the environment
        result = self.box.run("-bootstrap", "-config", self.box.config_path, "-db", "quorvane.db",
                              base=False, env={"QUORVANE_DB_PATH": env_db})
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(os.path.exists(env_db))
        # the settings file wins over the environment, the command line over both
        self.box.write("config.yml", "database_path: from-file.db\n")
        self.box.run("-bootstrap", "-config", self.box.config_path, base=False,
                     env={"QUORVANE_DB_PATH": env_db})
        self.assertTrue(os.path.exists(self.box.path("from-file.db")))
        self.box.run("-bootstrap", "-config", self.box.config_path, "-db", "cli.db", base=False,
                     env={"QUORVANE_DB_PATH": env_db})
        self.assertTrue(os.path.exists(self.box.path("cli.db")))

    def test_missing_authelia_program_stops_even_bootstrap(self):
        for fixed in ("/usr/local/bin/authelia", "/usr/bin/authelia", "/opt/authelia/authelia"):
            if os.path.exists(fixed):
                self.skipTest(f"{fixed} exists on this host")
        empty = self.box.path("empty")
        os.makedirs(empty)
        result = self.box.run("-bootstrap", env={"PATH": empty})
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, "^" + LOG_PREFIX + re.escape(
            "Failed to load configuration: authelia binary not found: "
            "authelia binary not found in PATH or common locations") + "\n$")
        self.assertFalse(os.path.exists(self.box.db_path))

    def test_a_binary_named_authelia_finds_itself(self):
        for fixed in ("/usr/local/bin/authelia", "/usr/bin/authelia", "/opt/authelia/authelia"):
            if os.path.exists(fixed):
                self.skipTest(f"{fixed} exists on this host")
        own = self.box.path("self", "authelia")
        os.makedirs(os.path.dirname(own))
        shutil.copy(BIN, own)
        empty = self.box.path("empty")
        os.makedirs(empty)
        result = self.box.run("-bootstrap", binary=own, env={"PATH": empty})
        self.assertEqual(result.returncode, 0, result)

    def test_unwritable_database_location_fails_with_the_step(self):
        self.box.write("blocker", "")
        result = self.box.run("-bootstrap", "-config", self.box.config_path,
                              "-db", self.box.path("blocker", "x.db"), base=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Bootstrap failed: database initialization failed: failed to create "
                      "database directory: mkdir " + self.box.path("blocker") + ": not a directory\n",
                      result.stderr)

    def test_no_core_dump_and_no_peeking_at_the_memory(self):
        # A core dump held the SMTP password and the session secret; the
        # service's own account must not read its memory or environment either.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the service as another user")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chmod(self.box.dir, 0o777)
        for name in ("configuration.yml",):
            os.chmod(self.box.path(name), 0o666)
        service = self.box.start(wrapper=nobody)
        with open(f"/proc/{service.proc.pid}/limits") as f:
            core = [line.split() for line in f if line.startswith("Max core file size")][0]
        self.assertEqual(core[4:6], ["0", "0"])
        for what in ("environ", "mem", "cmdline"):
            peek = subprocess.run(nobody + ["head", "-c", "1", f"/proc/{service.proc.pid}/{what}"],
                                  capture_output=True, text=True)
            if what == "cmdline":
                self.assertEqual(peek.returncode, 0, peek)  # the process list still works
            else:
                self.assertNotEqual(peek.returncode, 0, f"{what} was readable")
        self.assertEqual(service.request("GET", "/api/health").status, 200)
        self.assertEqual(service.stop().returncode, 0)

    def test_settings_secret_never_printed(self):
        result = self.box.run("-bootstrap")
        self.assertNotIn(self.box.secret, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
