"""Runs the users file checker (tests/authelia-checker), which loads a users
file the way Authelia 4.39 does: an answer from outside the service."""

import os
import subprocess
import tempfile

CHECKER = os.environ.get("QUORVANE_CHECKER",
                         os.path.join(os.path.dirname(__file__), "../../build-test/tests/authelia-checker"))


def settings_config(case_insensitive=False, email=False, extra=None):
    """An Authelia configuration with the search settings and extra attributes
    (a dict of name -> (value_type, multi_valued))."""
    lines = ["authentication_backend:", "  file:", "    path: users.yml",
             "    search:", f"      case_insensitive: {'true' if case_insensitive else 'false'}",
             f"      email: {'true' if email else 'false'}"]
    if extra:
        lines.append("    extra_attributes:")
        for name, (value_type, multi) in extra.items():
            lines += [f"      {name}:", f"        value_type: {value_type}",
                      f"        multi_valued: {'true' if multi else 'false'}"]
    return "\n".join(lines) + "\n"


def check(config_path, users_path, every=False):
    """(exit status, output): 0 and "" when Authelia would load the file."""
    argv = [CHECKER, "-config", config_path] + (["-all"] if every else []) + [users_path]
    proc = subprocess.run(argv, capture_output=True, timeout=60)
    if proc.returncode == 2:
        raise AssertionError(f"the checker could not run: {proc.stderr.decode()}")
    return proc.returncode, proc.stdout.decode("utf-8", "replace").rstrip("\n")


def check_text(config_text, users_text, every=False):
    with tempfile.TemporaryDirectory(prefix="quorvane-checker-") as directory:
        config_path = os.path.join(directory, "configuration.yml")
        users_path = os.path.join(directory, "users.yml")
        with open(config_path, "w") as f:
            f.write(config_text)
        with open(users_path, "wb") as f:
            f.write(users_text.encode("utf-8") if isinstance(users_text, str) else users_text)
        return check(config_path, users_path, every)
