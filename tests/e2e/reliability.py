"""Shared pieces of the reliability tests: workload clients and checks.

The short forms run in `make test`; `make soak` runs the same tests longer by
setting QUORVANE_SOAK_SECONDS."""

import json
import os
import random
import time
import http.client

import yaml

SOAK_SECONDS = float(os.environ.get("QUORVANE_SOAK_SECONDS", "0"))
FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"

# Every status each operation may answer under load; anything else is a fault.
ALLOWED = {
    "bulk": {200},
    "delete": {200, 404},
    "get": {200, 404},
    "list": {200},
    "health": {200},
}
# Two requests may race for the same new name; the later insert then loses.
USER_STATUSES = {"created", "user already exists",
                 "database insert failed: UNIQUE constraint failed: users.username"}


def long_or_short(short, long):
    return long if SOAK_SECONDS else short


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def client_loop(port, token, worker, seconds, names, results_path):
    """One client process: a mixed workload for a bounded time. Every answer is
    appended to results_path as one JSON line."""
    rng = random.Random(worker)
    deadline = time.time() + seconds
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    auth = {"Authorization": f"Bearer {token}"}
    with open(results_path, "w") as out:
        while time.time() < deadline:
            op = rng.choices(["bulk", "delete", "get", "list", "health"], [4, 3, 3, 1, 2])[0]
            name = rng.choice(names)
            try:
                if op == "bulk":
                    batch = rng.sample(names, rng.randint(1, 5))
                    body = json.dumps({"users": [{"username": n, "display_name": n.upper(),
                                                  "email": f"{n}@example.org", "groups": ["load"]}
                                                 for n in batch]})
                    conn.request("POST", "/api/users/bulk", body=body, headers=auth)
                elif op == "delete":
                    conn.request("DELETE", f"/api/users/{name}", headers=auth)
                elif op == "get":
                    conn.request("GET", f"/api/users/{name}", headers=auth)
                elif op == "list":
                    conn.request("GET", "/api/users", headers=auth)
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
            if op == "bulk" and resp.status == 200:
                record["users"] = [(u["username"], u["status"]) for u in json.loads(body)["users"]]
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
