"""Shared pieces of the reliability tests: workload clients and checks.

The short forms run in `make test`; `make soak` runs the same tests longer by
setting QUORVANE_SOAK_SECONDS."""

import collections
import json
import os
import random
import resource
import time
import http.client

import yaml

from harness import Sandbox, free_port

SOAK_SECONDS = float(os.environ.get("QUORVANE_SOAK_SECONDS", "0"))
FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
SMTP_PASSWORD = "smtp-password-4b1d-never-shown"

# The service under test: digests from the fast stand-in; a small ASan
# quarantine so that freed memory is reused and resident memory means
# something; and a leak check at the end of a stop, which fails the stop.
SERVICE_ENV = {"STANDIN_AUTHELIA_MODE": "fixed",
               "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST,
               "ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=1"}

# Every status each operation may answer under load; anything else is a fault.
ALLOWED = {
    "bulk": {200},
    "delete": {200, 404},
    "get": {200, 404},
    "list": {200},
    "export": {200},
    "health": {200},
}
# The mail server is a closed port, so every new user's welcome mail fails.
# Two requests may race for the same new name; the later insert then loses.
USER_STATUSES = {"created (email failed)", "user already exists",
                 "database insert failed: UNIQUE constraint failed: users.username"}


def long_or_short(short, long):
    return long if SOAK_SECONDS else short


def summary(line):
    """The one figure line of a test, for `ctest -V`."""
    print(f"\nFIGURES {line}", flush=True)


def closed_port():
    """A port on which nothing listens."""
    return free_port()


def sandbox(**kwargs):
    """A sandbox whose Authelia configuration also names a mail server (at a
    closed port) with a password, so that the password is loaded and used."""
    smtp = {"address": f"smtp://127.0.0.1:{closed_port()}", "username": "mailer",
            "password": SMTP_PASSWORD, "sender": "admin@example.org"}
    return Sandbox(smtp=smtp, **kwargs)


def raise_fd_limit(wanted):
    """Lets this process (and the service it starts) hold `wanted` descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_count(pid):
    """The process's sockets: its connections and listener, without the
    database files that its pool of connections keeps open."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def descriptors(pid):
    """Descriptor number -> what it refers to (its link in /proc), for every
    descriptor of the process still open when read."""
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return found


# What an idle service holds open: its own output and input, its sockets (the
# listener, once every connection has closed), SQLite's files, and the epoll
# instance, eventfd and timerfd of each I/O thread's context (made at the
# first connection that context serves, then kept). Anything else (a pipe of
# a child, a temporary file of an export, the users file, a directory) is
# not kept by anything once the work that opened it has ended.
IDLE_KINDS = {"output", "socket", "database", "database wal", "database shm",
              "eventpoll", "eventfd", "timerfd"}


def descriptor_kind(target, service):
    db_path = service.sandbox.db_path
    kinds = {service.stdout_path: "output", service.stderr_path: "output", "/dev/null": "output",
             db_path: "database", db_path + "-wal": "database wal", db_path + "-shm": "database shm",
             "anon_inode:[eventpoll]": "eventpoll", "anon_inode:[eventfd]": "eventfd",
             "anon_inode:[timerfd]": "timerfd"}
    if target.startswith("socket:"):
        return "socket"
    if target.startswith("pipe:"):
        return "pipe"
    if target.endswith(" (deleted)"):
        return "unnamed or deleted file"
    return kinds.get(target, target)


def descriptor_kinds(service):
    """How many descriptors of each kind (descriptor_kind) the service holds."""
    return collections.Counter(descriptor_kind(target, service)
                               for target in descriptors(service.proc.pid).values())


def describe_descriptors(service):
    """The service's descriptors, one a line, for a failure's message."""
    return "\n".join(f"{fd} -> {target}" for fd, target
                     in sorted(descriptors(service.proc.pid).items()))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bulk_body(names, group="load"):
    return json.dumps({"users": [{"username": n, "display_name": n.upper(),
                                  "email": f"{n}@example.org", "groups": [group]}
                                 for n in names]})


def entry_for(name, group):
    """The users file entry of a user created by bulk_body."""
    return {"displayname": name.upper(), "password": FIXED_DIGEST,
            "email": f"{name}@example.org", "groups": [group]}


# The first line of the users list as a CSV file, after its byte order mark.
CSV_HEADER = ('\ufeff"username","display_name","email","groups","disabled","created_at",'
              '"updated_at","expires_at"')


def check_body(op, status, body, name):
    """What is wrong with an answer's body, or None."""
    if op == "export" and status == 200:
        lines = body.decode("utf-8", "replace").split("\r\n")
        if lines[0] != CSV_HEADER or lines[-1] != "":
            return "not the users as CSV"
        names = [line.split(",", 1)[0].strip('"') for line in lines[1:-1]]
        return None if names == sorted(names, key=lambda n: n.encode()) else "users out of order"
    try:
        value = json.loads(body)
    except ValueError as error:
        return f"not JSON: {error}"
    if status >= 400:
        return None if set(value) == {"error"} else "not an error envelope"
    if op == "list":
        names = [user.get("username") for user in value] if isinstance(value, list) else None
        if names is None or None in names:
            return "not a list of users"
        if names != sorted(names, key=lambda n: n.encode()):
            return "users out of order"
    elif op == "get" and value.get("username") != name:
        return "another user"
    elif op == "health" and value.get("status") != "ok":
        return "not ok"
    return None


def client_loop(port, token, worker, seconds, names, results_path):
    """One client process: a mixed workload for a bounded time. Every answer is
    appended to results_path as one JSON line."""
    rng = random.Random(worker)
    deadline = time.time() + seconds
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    auth = {"Authorization": f"Bearer {token}"}
    with open(results_path, "w") as out:
        while time.time() < deadline:
            op = rng.choices(["bulk", "delete", "get", "list", "export", "health"],
                             [4, 3, 3, 1, 1, 2])[0]
            name = rng.choice(names)
            try:
                if op == "bulk":
                    body = bulk_body(rng.sample(names, rng.randint(1, 5)))
                    conn.request("POST", "/api/users/bulk", body=body, headers=auth)
                elif op == "delete":
                    conn.request("DELETE", f"/api/users/{name}", headers=auth)
                elif op == "get":
                    conn.request("GET", f"/api/users/{name}", headers=auth)
                elif op == "list":
                    conn.request("GET", "/api/users", headers=auth)
                elif op == "export":
                    conn.request("GET", "/api/users?format=csv", headers=auth)
                else:
                    conn.request("GET", "/api/health")
                resp = conn.getresponse()
                body = resp.read()
            except (OSError, http.client.HTTPException) as failure:
                out.write(json.dumps({"op": op, "failure": repr(failure)}) + "\n")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                continue
            record = {"op": op, "status": resp.status, "name": name, "t": time.time()}
            problem = check_body(op, resp.status, body, name)
            if problem:
                record["bad_body"] = problem
            if resp.status >= 400:
                record["error_body"] = body.decode("utf-8", "replace")
            if op == "bulk" and resp.status == 200 and not problem:
                users = json.loads(body)["users"]
                record["users"] = [(u["username"], u["status"]) for u in users]
                record["placeholders"] = [u["placeholder_password"] for u in users
                                          if "placeholder_password" in u]
            out.write(json.dumps(record) + "\n")
    conn.close()


def read_results(paths):
    records = []
    for path in paths:
        with open(path) as f:
            records += [json.loads(line) for line in f]
    return records


def users_file_users(path):
    with open(path) as f:
        document = yaml.safe_load(f)
    return document["users"] or {}


def render_users_file(users):
    """The users file the service writes for `users` (name -> entry), for
    names of small ASCII letters only (whose natural order is plain order)
    and values that YAML writes plain."""
    if not users:
        return "users: {}\n"
    lines = ["users:"]
    for name in sorted(users):
        entry = users[name]
        lines += [f"    {name}:",
                  f"        displayname: {entry['displayname']}",
                  f"        password: {entry['password']}",
                  f"        email: {entry['email']}"]
        if entry["groups"]:
            lines.append("        groups:")
            lines += [f"            - {group}" for group in entry["groups"]]
        else:
            lines.append("        groups: []")
        if entry.get("disabled"):
            lines.append("        disabled: true")
    return "\n".join(lines) + "\n"


class Secrets:
    """Collects what must never be shown (the session secret, the mail
    password, every placeholder password) and every error answer, and checks
    that none of them leaked into output, the database's log or the users file."""

    def __init__(self, box):
        self.box = box
        self.secrets = {box.secret, SMTP_PASSWORD}
        self.placeholders = set()
        self.error_answers = []

    def answer(self, status, body):
        """Notes an answer: its placeholders, and its body when it is an error."""
        if isinstance(body, bytes):
            body = body.decode("utf-8", "replace")
        if status >= 400:
            self.error_answers.append(body)
            return
        try:
            value = json.loads(body)
        except ValueError:
            return
        if isinstance(value, dict):
            for user in value.get("users") or []:
                if isinstance(user, dict) and user.get("placeholder_password"):
                    self.placeholders.add(user["placeholder_password"])

    def places(self, services, users_text=None):
        """Name -> text of every place a secret must not appear."""
        found = {}
        for service in services:
            found[f"stdout of {service.port}"] = service.stdout
            found[f"stderr of {service.port}"] = service.stderr
        if os.path.exists(self.box.db_path):
            rows = self.box.query("SELECT operation, username, error FROM sync_logs")
            found["sync_logs"] = "\n".join(" ".join(str(c) for c in row) for row in rows)
        if users_text is None and os.path.isfile(self.box.users_path):
            with open(self.box.users_path, "rb") as f:
                users_text = f.read().decode("utf-8", "replace")
        found["users file"] = users_text or ""
        found["error answers"] = "\n".join(self.error_answers)
        return found

    def check(self, test, services, users_text=None):
        """Fails the test when a secret shows anywhere; returns how many were checked."""
        hidden = self.secrets | self.placeholders
        for where, text in self.places(services, users_text).items():
            for secret in hidden:
                test.assertNotIn(secret, text, f"a secret shows in {where}")
        return len(hidden)
