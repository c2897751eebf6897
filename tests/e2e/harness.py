"""Test harness: runs the built quorvane binary as a process in a temporary
working directory with an Authelia configuration, a users file path and
stand-in authelia, systemctl and pkill programs on PATH."""

import http.client
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

import openapi_check

BIN = os.environ.get("QUORVANE_BIN", os.path.join(os.path.dirname(__file__), "../../build/quorvane"))
FIXTURES = os.environ.get("QUORVANE_FIXTURES", os.path.join(os.path.dirname(__file__), "../fixtures"))
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stand-ins")
# The repository this test tree belongs to.
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SECRET = "e2e-session-secret-0123456789"


def built_from():
    """(version, commit, date) the binary under test reports: what
    cmake/build_info.cmake recorded in its build folder from git (so a commit
    made after the build does not change what is expected), or the fallback
    texts of a tree without git."""
    header = os.path.join(os.path.dirname(os.path.abspath(BIN)), "generated", "build_info_values.hpp")
    if not os.path.exists(header):
        return "dev", "none", "unknown"
    with open(header) as f:
        defines = dict(re.findall(r'^#define QUORVANE_(\w+) "([^"]*)"$', f.read(), re.M))
    return defines["VERSION"], defines["COMMIT"], defines["DATE"]


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A port on 127.0.0.1 that nothing listens on, below the ephemeral range:
    a port the kernel handed out as free can be taken again by any of the
    many client connections the tests running beside this one open (which
    made a service's bind fail now and then with "address already in use")."""
    low, _ = _ephemeral_ports()
    first = 10000 if low > 12000 else 1024
    for _ in range(200):
        port = random.randrange(first, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def authelia_config(secret=SECRET, users_path="users.yml", watch=None, smtp=None, extra=""):
    lines = ["session:", f"  secret: '{secret}'" if secret is not None else "  name: x",
             "authentication_backend:", "  file:", f"    path: '{users_path}'"]
    if watch is not None:
        lines.append(f"    watch: {'true' if watch else 'false'}")
    if smtp:
        lines += ["notifier:", "  smtp:"] + [f"    {k}: '{v}'" for k, v in smtp.items()]
    return "\n".join(lines) + "\n" + extra


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def __repr__(self):
        return f"rc={self.returncode}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"{self.status} {self.headers} {self.body!r}"


class Sandbox:
    """A temporary working directory for one test."""

    def __init__(self, config=None, users=None, watch=None, smtp=None, secret=SECRET):
        self.dir = tempfile.mkdtemp(prefix="quorvane-e2e-")
        self.bin = os.path.join(self.dir, "bin")
        self.logs = os.path.join(self.dir, "standin-logs")
        os.makedirs(self.bin)
        os.makedirs(self.logs)
        for name in ("authelia", "systemctl", "pkill"):
            shutil.copy(os.path.join(STAND_INS, name), os.path.join(self.bin, name))
        self.users_path = os.path.join(self.dir, "users.yml")
        self.config_path = os.path.join(self.dir, "configuration.yml")
        self.db_path = os.path.join(self.dir, "quorvane.db")
        self.secret = secret
        if config is None:
            config = authelia_config(secret=secret, users_path=self.users_path, watch=watch, smtp=smtp)
        self.write("configuration.yml", config)
        if users is not None:
            self.write("users.yml", users)
        self.env = {
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "HOME": self.dir,
            "TZ": "UTC",
            "LANG": "C.UTF-8",
            "STANDIN_LOG_DIR": self.logs,
            "ASAN_OPTIONS": "detect_leaks=0",
        }
        self.services = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, content, mode=None):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name, missing=None):
        """The file's text; `missing` (when given) stands for a file not there yet."""
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            if missing is None:
                raise
            return missing

    def calls(self):
        path = os.path.join(self.logs, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def base_args(self):
        return ["-config", self.config_path, "-db", self.db_path]

    def run(self, *args, env=None, timeout=60, binary=None, base=True):
        full_env = dict(self.env, **(env or {}))
        argv = [binary or BIN] + (self.base_args() if base else []) + list(args)
        proc = subprocess.run(argv, cwd=self.dir, env=full_env, capture_output=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                      proc.stderr.decode("utf-8", "replace"))

    def start(self, *args, env=None, wait=True, base=True, port=None, wrapper=()):
        """wrapper: a command that runs the service in its place, such as
        ["unshare", "-m"] (it must exec the service, keeping its process id)."""
        service = Service(self, list(args), dict(self.env, **(env or {})), base, port, wrapper)
        self.services.append(service)
        if wait:
            service.wait_ready()
        return service

    def db(self):
        conn = sqlite3.connect(self.db_path, timeout=10)
        conn.row_factory = sqlite3.Row
        return conn

    def query(self, sql, params=()):
        with self.db() as conn:
            return [tuple(row) for row in conn.execute(sql, params).fetchall()]

    def close(self):
        for service in self.services:
            service.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Service:
    """The service running as a child process; stdout and stderr go to files."""

    def __init__(self, sandbox, args, env, base, port, wrapper=()):
        self.sandbox = sandbox
        self.port = port or free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.stdout_path = sandbox.path(f"stdout-{self.port}.txt")
        self.stderr_path = sandbox.path(f"stderr-{self.port}.txt")
        argv = (list(wrapper) + [BIN] + (sandbox.base_args() if base else [])
                + ["-listen", self.address] + args)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=sandbox.dir, env=env, stdout=out, stderr=err)

    @property
    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service ended early: rc={self.proc.returncode}\n"
                                     f"{self.stdout}\n{self.stderr}")
            try:
                if self.request("GET", "/api/health").status in (200, 503):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not become ready")

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, token=None, timeout=60):
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            response = Response(resp.status, resp.getheaders(), data)
            openapi_check.check(method, path, response.status, response.header("Content-Type"), data)
            return response
        finally:
            conn.close()

    def api(self, method, path, body=None, headers=None):
        return self.request(method, path, body=body, headers=headers, token=self.sandbox.secret)

    def wait_for(self, predicate, timeout=20, what="condition"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")

    def stop(self, sig=signal.SIGTERM, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        return Result(self.proc.returncode, self.stdout, self.stderr)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_together(calls):
    """Runs each call on its own thread, all released at once; returns their results."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i, call):
        start.wait()
        results[i] = call()

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def insert_users(box, rows, digest="h", columns=("username", "displayname", "email", "groups", "disabled")):
    """Puts users straight into the table, each with the password digest
    given: every row holds the values of columns, in that order."""
    with box.db() as conn:
        conn.executemany(f"INSERT INTO users ({', '.join(columns)}, password_hash) "
                         f"VALUES ({', '.join('?' for _ in columns)}, ?)", ((*row, digest) for row in rows))


def next_page(response):
    """The target a list's answer names as its next page (Link: <...>;
    rel="next"), or None on the last page."""
    link = response.header("Link")
    if link is None:
        return None
    found = re.fullmatch(r'<([^>]*)>; rel="next"', link)
    assert found, link
    return found.group(1)


def raw_exchange(port, data, timeout=10, shutdown=False):
    """Sends data on a fresh connection and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        if shutdown:
            sock.shutdown(socket.SHUT_WR)
        received = bytearray()
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received.extend(chunk)
        return bytes(received)


def parse_responses(data):
    """Splits the bytes of responses with Content-Length bodies; returns
    (status, headers, body) tuples."""
    responses = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        responses.append((status, headers, rest[:length]))
        data = rest[length:]
    return responses
