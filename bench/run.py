#!/usr/bin/python3
"""make bench: runs every benchmark and prints one line per figure.

Each figure is measured together with a reference measured in the same run on
the same machine, and is judged by its ratio to that reference (memory by its
absolute size). A goal that is missed is reported as MISS; the run fails only
when a benchmark cannot run at all.

Usage: bench/run.py [--build DIR] [--json FILE] [--quick] [--only users-file|search]
"""

import argparse
import concurrent.futures
import contextlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

# The one instant stand-in for Authelia's hash command, used by the service and
# by the floor alike: a shell that prints a fixed placeholder and digest, as
# the "--random" form does.
INSTANT_AUTHELIA = (
    "#!/bin/sh\n"
    "echo 'Random Password: Instant-Passw0rd'\n"
    "echo 'Digest: $argon2id$v=19$m=65536,t=3,p=4$c3RhbmRpbnNhbHQxMjM0NQ"
    "$c3RhbmRpbmRpZ2VzdHN0YW5kaW5kaWdlc3QwMTIzNDU2Nzg5'\n")

# The hash command as the service runs it (src/api/passwords.cpp).
PLACEHOLDER_ALPHABET = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                        "!#$%^&*()_[]{}|;:,.<>?")
HASH_ARGS = ["crypto", "hash", "generate", "argon2", "--random", "--random.length", "16",
             "--random.characters", PLACEHOLDER_ALPHABET, "--no-confirm", "--config", "/dev/null"]

FIRST_NAMES = ["Anna", "Bruno", "Chloé", "Dmitri", "Eva", "Farid", "Greta", "Hiro", "Ines",
               "Jonas", "Kari", "Lena", "Marco", "Nora", "Oskar", "Priya", "Quentin", "Rosa",
               "Sven", "Tariq", "Uma", "Viktor", "Wen", "Ximena", "Yusuf", "Zoë"]
LAST_NAMES = ["Meyer", "Rossi", "García", "Novak", "Dubois", "Kowalski", "Jensen", "Silva",
              "Yamamoto", "O'Brien", "Schmidt", "Haddad", "Larsen", "Costa", "Ivanova", "Nakamura"]
GROUPS = ["staff", "dev", "ops", "sales", "support", "finance", "admins", "hr"]
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


class BenchError(Exception):
    """A benchmark that could not run."""


# ---------------------------------------------------------------- helpers

def log(message):
    print(f"  .. {message}", file=sys.stderr, flush=True)


def run(argv, **kwargs):
    proc = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise BenchError(f"{' '.join(argv[:3])}... failed ({proc.returncode}): "
                         f"{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
    return proc


def timed(argv, **kwargs):
    start = time.perf_counter()
    run(argv, **kwargs)
    return time.perf_counter() - start


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {field} for process {pid}")


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hash_workers():
    """The service's default: the usable cores, capped so that that many runs
    of 64 MiB stay under a quarter of the memory (src/config/config.cpp)."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    cap = max(1, (memory // 4 - 1) // (64 << 20))
    return max(1, min(len(os.sched_getaffinity(0)), cap))


def wrk(url, connections, seconds, headers=(), every_answer_an_error=False):
    """Requests per second. every_answer_an_error: the URL answers 4xx by
    design (a lookup of a user that does not exist), and every answer must be
    one; otherwise any answer outside 2xx/3xx fails the benchmark."""
    argv = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s"]
    for header in headers:
        argv += ["-H", header]
    out = run(argv + [url], timeout=seconds + 60).stdout
    found = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not found:
        raise BenchError(f"wrk printed no rate:\n{out}")
    if "Socket errors" in out:
        raise BenchError(f"wrk against {url} reported Socket errors:\n{out}")
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if every_answer_an_error:
        total = re.search(r"(\d+) requests in", out)
        if not errors or not total or errors.group(1) != total.group(1):
            raise BenchError(f"wrk against {url}: not every answer was the expected error:\n{out}")
    elif errors:
        raise BenchError(f"wrk against {url} reported Non-2xx or 3xx responses:\n{out}")
    return float(found.group(1))


# ---------------------------------------------------------------- the data

def make_users(count, seed=20240501):
    """Realistic users: names, addresses, two groups, argon2id digests."""
    rng = random.Random(seed)
    users = []
    for i in range(count):
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        name = f"{first.lower()}.{last.lower().replace(chr(39), '')}{i}"
        salt = "".join(rng.choice(B64) for _ in range(22))
        digest = "".join(rng.choice(B64) for _ in range(43))
        users.append((name, f"{first} {last}", f"{name}@example.org",
                      f"$argon2id$v=19$m=65536,t=3,p=4${salt}${digest}",
                      json.dumps(rng.sample(GROUPS, 2), separators=(",", ":"))))
    return users


def fill_database(path, users):
    with sqlite3.connect(path) as conn:
        conn.executemany("INSERT INTO users (username, displayname, email, password_hash, groups, "
                         "disabled) VALUES (?, ?, ?, ?, ?, 0)", users)


def change_one_digest(users_path, index):
    """Replaces the digest of the index-th user of the users file with another
    of the same length, as Authelia's portal does after a password reset: the
    file written anew and renamed into place (bench/quorvane_bench.cpp's
    changeOneDigest does the same)."""
    with open(users_path, "rb") as f:
        text = f.read()
    key = b"        password: "
    at = -1
    for _ in range(index + 1):
        at = text.find(key, at + 1)
        if at < 0:
            raise BenchError(f"{users_path} has fewer than {index + 1} password lines")
    end = text.index(b"\n", at)
    tail = bytes(b"R"[0] if c == b"Q"[0] else b"Q"[0] for c in text[end - 6:end])
    temporary = users_path + ".bench"
    with open(temporary, "wb") as f:
        f.write(text[:end - 6] + tail + text[end:])
    os.rename(temporary, users_path)


# ---------------------------------------------------------------- the service

class Bench:
    def __init__(self, build, quick):
        self.build = build
        self.quick = quick
        self.bin = os.path.join(build, "quorvane")
        self.bench_bin = os.path.join(build, "quorvane_bench")
        self.floor_bin = os.path.join(build, "quorvane_library_floor")
        for program in (self.bin, self.bench_bin, self.floor_bin):
            if not os.access(program, os.X_OK):
                raise BenchError(f"{program} is not built")
        if not os.access("/usr/bin/time", os.X_OK):
            raise BenchError("/usr/bin/time is missing: scripts/install-deps installs GNU time")
        os.environ["QUORVANE_BIN"] = self.bin
        import harness  # reads QUORVANE_BIN when imported
        self.harness = harness
        self.work = tempfile.mkdtemp(prefix="quorvane-bench-")
        os.chmod(self.work, 0o755)  # nginx's workers read the body file from here
        self.sandboxes = []
        self.figures = []
        self.extra = []

    def close(self):
        for sandbox in self.sandboxes:
            sandbox.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def sandbox(self, **kwargs):
        sandbox = self.harness.Sandbox(watch=True, **kwargs)
        self.sandboxes.append(sandbox)
        sandbox.write("bin/authelia", INSTANT_AUTHELIA, mode=0o755)
        sandbox.env["STANDIN_LOG_DIR"] = ""  # the stand-ins keep no call log here
        return sandbox

    def figure(self, name, value, unit, reference, ref_unit, ratio, goal=None, passed=None):
        self.figures.append({"figure": name, "value": value, "unit": unit, "reference": reference,
                             "reference_unit": ref_unit, "ratio": ratio, "goal": goal,
                             "result": None if passed is None else ("PASS" if passed else "MISS")})

    # --------------------------------------------------------- figures 1-3

    @contextlib.contextmanager
    def nginx(self, body):
        """A throwaway nginx serving body as application/json at /api/health:
        its own configuration, pid file, logs and port in a temporary folder;
        yields (address, process)."""
        conf_dir = tempfile.mkdtemp(prefix="nginx-", dir=self.work)
        os.chmod(conf_dir, 0o755)
        with open(os.path.join(conf_dir, "health.json"), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(conf_dir, "health.json"), 0o644)
        port = self.harness.free_port()
        import reverse_proxy  # beside harness
        conf = os.path.join(conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(reverse_proxy.nginx_config(conf_dir, port, f"""location = /api/health {{
            default_type application/json;
            alias {conf_dir}/health.json;
        }}""", workers="auto"))
        proc = subprocess.Popen(["nginx", "-c", conf, "-p", conf_dir, "-g", "daemon off;"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 10
            while True:
                if proc.poll() is not None:
                    raise BenchError(f"nginx ended: {proc.stderr.read().decode()}")
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                    conn.request("GET", "/api/health")
                    got = conn.getresponse()
                    served, ctype = got.read(), got.getheader("Content-Type")
                    conn.close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise BenchError("nginx did not answer")
                    time.sleep(0.05)
            if served != body or ctype != "application/json":
                raise BenchError(f"nginx serves {ctype} {served!r}, not the service's body")
            yield f"127.0.0.1:{port}", proc
        finally:
            proc.send_signal(signal.SIGQUIT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def worker_rss(self, nginx_proc):
        workers = subprocess.run(["pgrep", "-P", str(nginx_proc.pid)], capture_output=True,
                                 text=True).stdout.split()
        return max((vm_kib(int(pid), "VmRSS") for pid in workers), default=0)

    def library_floor_rss(self):
        """VmRSS of bench/library_floor.cpp once it has called into each of
        the service's libraries: what this machine's kernel maps of them
        alone, the floor under figure 3."""
        proc = subprocess.Popen([self.floor_bin], stdout=subprocess.PIPE, text=True)
        try:
            if proc.stdout.readline().strip() != "ready":
                raise BenchError("quorvane_library_floor did not start")
            time.sleep(0.2)
            return vm_kib(proc.pid, "VmRSS")
        finally:
            proc.kill()
            proc.wait()

    def http_figures(self):
        seconds = 4 if self.quick else 10
        sandbox = self.sandbox()
        service = sandbox.start()
        created = service.api("POST", "/api/users/bulk", json.dumps({"users": [
            {"username": "alice", "display_name": "Alice Example", "email": "alice@example.org",
             "groups": ["staff", "dev"]}]}))
        if created.status != 200 or json.loads(created.body)["created"] != 1:
            raise BenchError(f"could not create the lookup user: {created}")

        # 3. Idle memory: after start-up and a few requests, then a short idle.
        for _ in range(5):
            service.request("GET", "/api/health")
            service.api("GET", "/api/users/alice")
        time.sleep(2)
        rss = vm_kib(service.proc.pid, "VmRSS")
        sleeper = subprocess.Popen(["sleep", "30"])
        time.sleep(0.2)
        sleep_rss = vm_kib(sleeper.pid, "VmRSS")
        sleeper.kill()
        sleeper.wait()
        floor_rss = self.library_floor_rss()

        # 1. Health at 64 connections against nginx serving the same bytes.
        # The two take turns, so that a change in the machine's load while
        # they run falls on both alike.
        health = service.request("GET", "/api/health")
        if health.status != 200 or health.header("Content-Type") != "application/json":
            raise BenchError(f"health answered {health}")
        rounds = 2
        rates, nginx_rates = [], []
        with self.nginx(health.body) as (nginx_address, nginx_proc):
            for turn in range(rounds):
                log(f"wrk GET /api/health, 64 connections, {seconds // rounds} s: service, "
                    f"then nginx ({turn + 1}/{rounds})")
                rates.append(wrk(f"http://{service.address}/api/health", 64, seconds // rounds))
                nginx_rates.append(wrk(f"http://{nginx_address}/api/health", 64,
                                       seconds // rounds))
            nginx_rss = self.worker_rss(nginx_proc)
        rate, nginx_rate = statistics.mean(rates), statistics.mean(nginx_rates)
        self.figure("1 GET /api/health, 64 conn", rate, "req/s", nginx_rate, "req/s nginx",
                    rate / nginx_rate, ">= 0.70", rate / nginx_rate >= 0.7)

        # 2. Authenticated lookups with a named token that the service
        # remembers (no bcrypt run) against the unauthenticated health check,
        # both at 8 connections and taking turns; then with 20 stored tokens
        # against one. The tokens are made by the command line, as an
        # operator makes them, while the service runs.
        half = max(1, seconds // rounds)
        token = self.create_token(sandbox, "bench")
        if service.request("GET", "/api/users/alice", token=token).status != 200:
            raise BenchError("the named token is refused")
        lookup_url = f"http://{service.address}/api/users/alice"
        lookup_header = [f"Authorization: Bearer {token}"]
        one_rates, health_rates, twenty_rates = [], [], []
        cpu = 0.0
        for turn in range(rounds):
            log(f"wrk GET /api/users/alice with a remembered token, then /api/health, "
                f"8 connections, {half} s each ({turn + 1}/{rounds})")
            cpu_before = process_cpu_seconds(service.proc.pid)
            one_rates.append(wrk(lookup_url, 8, half, lookup_header))
            cpu += process_cpu_seconds(service.proc.pid) - cpu_before
            health_rates.append(wrk(f"http://{service.address}/api/health", 8, half))
        lookups = statistics.mean(one_rates) * half * rounds
        extra = [f"extra{i:02d}" for i in range(19)]
        for turn in range(rounds):
            log(f"19 more tokens, wrk GET /api/users/alice, 8 connections, {half} s "
                f"({turn + 1}/{rounds})")
            for name in extra:
                self.create_token(sandbox, name)
            twenty_rates.append(wrk(lookup_url, 8, half, lookup_header))
            for name in extra:
                run([self.bin, "-db", sandbox.db_path, "token", "revoke", name], env=sandbox.env)
            one_rates.append(wrk(lookup_url, 8, half, lookup_header))
        one_rate = statistics.mean(one_rates)
        health_rate = statistics.mean(health_rates)
        twenty_rate = statistics.mean(twenty_rates)
        self.figure("2 GET /api/users/{name}, remembered token", one_rate, "req/s", health_rate,
                    "req/s GET /api/health (8 conn)", one_rate / health_rate, ">= 0.50",
                    one_rate / health_rate >= 0.5)
        self.figure("2b the same with 20 stored tokens", twenty_rate, "req/s", one_rate,
                    "req/s with 1 named token", twenty_rate / one_rate, ">= 0.90",
                    twenty_rate / one_rate >= 0.9)

        # 2c. A token's first request pays one bcrypt run, against one
        # verification measured in process right after.
        firsts = []
        for i in range(3 if self.quick else 8):
            fresh = self.create_token(sandbox, f"first{i}")
            started = time.perf_counter()
            answer = service.request("GET", "/api/users/alice", token=fresh)
            firsts.append(time.perf_counter() - started)
            if answer.status != 200:
                raise BenchError(f"a new token is refused: {answer}")
        first = statistics.median(firsts)
        log("bcrypt verification, alone and on every core")
        bcrypt = self.in_process("Bcrypt")
        single, parallel = bcrypt["BM_BcryptVerifyCost10"], bcrypt["BM_BcryptVerifyAllCores"]
        verify_seconds = single["real_time"] / 1000
        self.figure("2c first request of a token", first * 1000, "ms", verify_seconds * 1000,
                    "ms one bcrypt verification (cost 10)", first / verify_seconds, "<= 1.30",
                    first / verify_seconds <= 1.3)
        parallel_rate = 1000 / parallel["real_time"]  # real_time: wall time per verification
        self.extra.append(
            f"remembered tokens: figure 2 is {one_rate / parallel_rate:.0f}x the rate of bcrypt on "
            f"all cores ({parallel_rate:.1f} verifications/s); service CPU per authenticated "
            f"request: {cpu / lookups * 1000:.2f} ms (one verification: "
            f"{single['cpu_time']:.1f} ms CPU)")

        self.concurrency_figures(service, token, seconds)

        self.figure("3 idle RSS of the service", rss / 1024, "MiB", nginx_rss / 1024,
                    f"MiB nginx worker (sleep: {sleep_rss / 1024:.1f} MiB; the service's libraries "
                    f"alone: {floor_rss / 1024:.1f} MiB)", None, "< 10 MiB",
                    rss < 10 * 1024)
        stopped = service.stop()
        if stopped.returncode != 0:
            raise BenchError(f"service ended badly: {stopped}")

    def concurrency_figures(self, service, token, seconds):
        """14. A lookup with a remembered token that finds no user (404)
        against the unauthenticated health check at 4, 64 and 256
        connections, taking turns at each; then the lookups at 256 against
        those at 4 (flat under concurrency)."""
        lookup_url = f"http://{service.address}/api/users/nosuch"
        health_url = f"http://{service.address}/api/health"
        lookup_header = [f"Authorization: Bearer {token}"]

        def lookup_answers_404():
            answer = service.request("GET", "/api/users/nosuch", token=token)
            if answer.status != 404:
                raise BenchError(f"the lookup answered {answer}")

        lookup_answers_404()
        # Each round measures every connection count, so that a change in the
        # machine's load falls on all of them alike.
        counts, rounds, turn = (4, 64, 256), 3, max(1, seconds // 4)
        lookup_rates = {c: [] for c in counts}
        health_rates = {c: [] for c in counts}
        for i in range(rounds):
            for connections in counts:
                log(f"wrk GET /api/users/nosuch with a remembered token, then /api/health, "
                    f"{connections} connections, {turn} s each ({i + 1}/{rounds})")
                lookup_rates[connections].append(wrk(lookup_url, connections, turn,
                                                     lookup_header, every_answer_an_error=True))
                health_rates[connections].append(wrk(health_url, connections, turn))
        lookup_answers_404()
        lookups = {}
        for letter, connections in zip("abc", counts):
            lookup = statistics.mean(lookup_rates[connections])
            health = statistics.mean(health_rates[connections])
            lookups[connections] = lookup
            self.figure(f"14{letter} lookup/health, {connections} conn", lookup, "req/s", health,
                        f"req/s GET /api/health ({connections} conn)", lookup / health,
                        ">= 0.50", lookup / health >= 0.5)
        flat = lookups[256] / lookups[4]
        self.figure("14d lookups, 256 vs 4 conn", lookups[256], "req/s", lookups[4],
                    "req/s lookups at 4 conn", flat, ">= 1.00", flat >= 1.0)

    def create_token(self, sandbox, name):
        made = run([self.bin, "-db", sandbox.db_path, "token", "create", name], env=sandbox.env)
        return made.stdout.strip()

    # --------------------------------------------------------- in-process

    def in_process(self, pattern, users_db="", users_file="", authelia="", read_file=""):
        """Runs the in-process benchmarks whose names match pattern."""
        out = os.path.join(self.work, "bench.json")
        env = dict(os.environ, QUORVANE_BENCH_USERS_DB=users_db,
                   QUORVANE_BENCH_USERS_FILE=users_file, QUORVANE_BENCH_AUTHELIA=authelia,
                   QUORVANE_BENCH_READ_FILE=read_file, QUORVANE_BENCH_SCRATCH=self.work)
        proc = subprocess.run([self.bench_bin, f"--benchmark_filter={pattern}",
                               f"--benchmark_out={out}", "--benchmark_out_format=json"], env=env,
                              capture_output=True, text=True, cwd=self.work)
        sys.stderr.write(proc.stderr)
        if proc.returncode != 0:
            raise BenchError(f"quorvane_bench failed ({proc.returncode}):\n{proc.stdout[-3000:]}")
        with open(out) as f:
            results = {}
            for entry in json.load(f)["benchmarks"]:
                if entry.get("error_occurred"):
                    raise BenchError(f"{entry['name']}: {entry.get('error_message')}")
                if entry.get("run_type", "iteration") != "iteration":
                    continue  # aggregates of repetitions; the best one is taken below
                name = entry["name"].split("/")[0]
                # Other work on the machine can only slow a run down: of
                # repeated runs the fastest is the one to compare.
                if name not in results or entry["real_time"] < results[name]["real_time"]:
                    results[name] = entry
        return results

    # --------------------------------------------------------- figures 4-5

    def big_database(self, count):
        sandbox = self.sandbox()
        boot = sandbox.run("-bootstrap")
        if boot.returncode != 0:
            raise BenchError(f"bootstrap failed: {boot}")
        log(f"filling a database with {count} users")
        fill_database(sandbox.db_path, make_users(count))
        return sandbox

    def yaml_reference(self, db_path, runs):
        """python3's C YAML dumper writing the same mapping, in a process of its
        own; the fastest of runs."""
        out = os.path.join(self.work, "python-users.yml")
        best = None
        for _ in range(runs):
            proc = run(["/usr/bin/python3", os.path.join(BENCH, "yaml_reference.py"), db_path,
                        out], timeout=600)
            figures = json.loads(proc.stdout)
            os.unlink(out)
            if best is None or figures["seconds"] < best["seconds"]:
                best = figures
        return best

    def read_figures(self, users_file, count):
        """8: the streaming reader against PyYAML's C loader on the same file;
        9: a start (the bootstrap run, whose import reads the file) with it."""
        log("reading the users file: the service's reader, then python3 CSafeLoader")
        read = self.in_process("ReadUsersFile", read_file=users_file)["BM_ReadUsersFile"]
        if read["users"] != count:
            raise BenchError(f"the reader found {read['users']:.0f} of {count} users")
        python = None
        for _ in range(2):
            proc = run(["/usr/bin/python3", os.path.join(BENCH, "yaml_reference.py"), "--load",
                        users_file], timeout=900)
            figures = json.loads(proc.stdout)
            if python is None or figures["seconds"] < python["seconds"]:
                python = figures
        size_mib = os.path.getsize(users_file) / 2**20
        seconds = read["real_time"] / 1000
        self.figure(f"8 read users file, {count} users", seconds * 1000, "ms",
                    python["seconds"] * 1000, "ms python3 CSafeLoader",
                    seconds / python["seconds"], "<= 0.10", seconds / python["seconds"] <= 0.1)
        peak = read["peak_growth_KiB"] / 1024
        self.figure("8 read users file, peak memory", peak, "MiB", size_mib, "MiB file size",
                    peak / size_mib, "<= 3.0", peak / size_mib <= 3.0)
        self.extra.append(f"python3 CSafeLoader peak RSS {python['max_rss_kib'] / 1024:.1f} MiB")

        log(f"a start with the {count}-user users file (the bootstrap run)")
        sandbox = self.sandbox()
        shutil.copy(users_file, sandbox.users_path)
        def without_database(_round):
            for suffix in ("", "-wal", "-shm"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(sandbox.db_path + suffix)
        fastest, peak = self.fastest_starts(sandbox, count, 2, without_database)
        self.figure(f"9 start with {count} users file", fastest * 1000, "ms", None, "", None,
                    None, None)
        self.extra.append(f"start with the users file: peak RSS {peak / 1024:.1f} MiB "
                          f"(the file is {size_mib:.1f} MiB)")
        self.changed_start_figures(sandbox, count, python["seconds"], size_mib)

    def bootstrap_run(self, sandbox, count):
        """One start's bootstrap run (the import of the users file) in a
        process of its own: its time and peak RSS in KiB. The peak comes from
        GNU time, which starts the run from its own small process: a child of
        this large one would report this one's size (a forked process keeps
        its parent's peak across exec)."""
        report = os.path.join(self.work, "peak-rss")
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, self.bin]
                              + sandbox.base_args() + ["-bootstrap"], env=sandbox.env,
                              cwd=sandbox.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
        output = proc.stdout.decode(errors="replace")
        if proc.returncode != 0 or f"Imported {count} existing users" not in output:
            raise BenchError(f"the bootstrap run failed ({proc.returncode}): {output[-2000:]}")
        with open(report) as f:
            peak_kib = int(f.read().split()[-1])
        return elapsed, peak_kib

    def fastest_starts(self, sandbox, count, rounds, before_each):
        """The fastest of rounds bootstrap runs and the lowest peak RSS (KiB)
        among them, before_each(round) called before each run."""
        times, peaks = [], []
        for round_ in range(rounds):
            before_each(round_)
            elapsed, peak = self.bootstrap_run(sandbox, count)
            times.append(elapsed)
            peaks.append(peak)
        return min(times), min(peaks)

    def start_figures(self, number, count, what, seconds, peak_kib, python_seconds, size_mib):
        """A start's figures: its time against PyYAML's C loader on the same
        file, and its peak RSS against the file's size."""
        self.figure(f"{number} start, {count} users, {what}", seconds * 1000, "ms",
                    python_seconds * 1000, "ms python3 CSafeLoader", seconds / python_seconds,
                    "<= 0.10", seconds / python_seconds <= 0.1)
        peak = peak_kib / 1024
        self.figure(f"{number} start, {what}, peak RSS", peak, "MiB", size_mib, "MiB file size",
                    peak / size_mib, "<= 3.0", peak / size_mib <= 3.0)

    def changed_start_figures(self, sandbox, count, python_seconds, size_mib):
        """15: a start whose users file differs from the table in one user's
        digest (Authelia's portal changed it while the service was stopped):
        the database holds every user and the state of the file imported
        last. Against PyYAML's C loader on the same file, and its peak RSS
        against the file's size."""
        logged = sandbox.query("SELECT COUNT(*) FROM sync_logs")[0][0]

        def one_digest_changed(round_):
            change_one_digest(sandbox.users_path, 101 + 977 * round_)
            log(f"a start with the {count}-user users file, one digest changed "
                f"({round_ + 1}/3)")
        fastest, peak = self.fastest_starts(sandbox, count, 3, one_digest_changed)
        changed = sandbox.query("SELECT COUNT(*) FROM sync_logs")[0][0] - logged
        self.start_figures("15", count, "1 changed", fastest, peak, python_seconds, size_mib)
        self.extra.append(f"3 starts with one digest changed each: {changed} rows of changes "
                          f"logged (sync_logs)")

        # 15b. A start whose users file is the one the service wrote last (its
        # seal intact): the import also keeps the file's entries for the first
        # sync, so this is the start's peak with them held.
        service = sandbox.start()
        name = sandbox.query("SELECT username FROM users ORDER BY rowid LIMIT 1")[0][0]
        changed = service.api("PATCH", "/api/users/" + name,
                              json.dumps({"display_name": "Changed Before The Start"}))
        if changed.status != 200:
            raise BenchError(f"the update answered {changed}")

        def synced():
            status = json.loads(service.api("GET", "/api/sync").body)
            return status["changes_waiting"] == 0 and (status.get("last_attempt") or {}).get(
                "success")
        service.wait_for(synced, timeout=120, what="the sync of the update")
        stopped = service.stop()
        if stopped.returncode != 0:
            raise BenchError(f"service ended badly: {stopped}")
        fastest, peak = self.fastest_starts(
            sandbox, count, 3, lambda round_: log(
                f"a start with the {count}-user users file the service wrote ({round_ + 1}/3)"))
        self.start_figures("15b", count, "as written", fastest, peak, python_seconds, size_mib)

    def sync_figures(self, results, count, dd_seconds, size_mib):
        """16: a sync that takes over one digest Authelia's portal changed in
        the users file, and the peak memory it adds; 17: the first users file
        after a start (no entries kept from an earlier one) against the same
        fsync'd copy as figure 4."""
        take_over = results["BM_TakeOverOneChange"]
        seconds = take_over["real_time"] / 1000
        self.figure(f"16 sync taking over 1 change, {count // 1000}k", seconds * 1000, "ms",
                    dd_seconds * 1000, "ms dd bs=1M conv=fsync", seconds / dd_seconds, "<= 500 ms",
                    seconds <= 0.5)
        peak = take_over["peak_growth_KiB"] / 1024
        self.figure("16 sync taking over, peak memory", peak, "MiB", size_mib, "MiB file size",
                    peak / size_mib, "<= 3.0", peak / size_mib <= 3.0)
        self.extra.append(f"the sync taking over one change: the process held "
                          f"{take_over['held_KiB'] / 1024:.1f} MiB before it (the entries kept "
                          f"for the next file included)")
        first = results["BM_FirstUsersFile"]
        seconds = first["real_time"] / 1000
        self.figure(f"17 first users file after a start, {count // 1000}k", seconds * 1000, "ms",
                    dd_seconds * 1000, "ms dd bs=1M conv=fsync", seconds / dd_seconds, "<= 5.0",
                    seconds / dd_seconds <= 5.0)
        without = results["BM_FirstUsersFileWithoutEntries"]
        self.extra.append(f"the first users file after a start: peak memory "
                          f"+{first['peak_growth_KiB'] / 1024:.1f} MiB, "
                          f"{first['entries_kept']:.0f} entries kept from the import; "
                          f"without them (a file others changed while the service was stopped): "
                          f"{without['real_time']:.1f} ms, peak +"
                          f"{without['peak_growth_KiB'] / 1024:.1f} MiB")

    def dd_floor(self, users_file):
        target = os.path.join(self.work, "dd-copy.yml")
        times = []
        for _ in range(3):
            times.append(timed(["dd", f"if={users_file}", f"of={target}", "bs=1M",
                                "conv=fsync", "status=none"]))
            os.unlink(target)
        return min(times)

    def list_figure(self, sandbox, count):
        service = sandbox.start()
        url = f"http://{service.address}/api/users"
        times = []
        size = 0
        for _ in range(3):
            proc = run(["curl", "-sS", "-o", os.path.join(self.work, "list.json"), "-w",
                        "%{http_code} %{time_total} %{size_download}", "-H",
                        f"Authorization: Bearer {sandbox.secret}", url], timeout=300)
            code, total, size = proc.stdout.split()
            if code != "200":
                raise BenchError(f"GET /api/users answered {code}")
            times.append(float(total))
        with open(os.path.join(self.work, "list.json"), "rb") as f:
            if len(json.loads(f.read())) != count:
                raise BenchError("GET /api/users did not list every user")
        service.stop()
        query = ("SELECT username, displayname, email, groups, disabled, created_at, updated_at "
                 "FROM users ORDER BY username")
        ref = []
        for _ in range(3):
            with open(os.devnull, "w") as sink:
                start = time.perf_counter()
                subprocess.run(["sqlite3", "-json", sandbox.db_path, query], stdout=sink,
                               check=True)
                ref.append(time.perf_counter() - start)
        value, reference = min(times), min(ref)
        self.figure(f"5 GET /api/users, {count} users", value * 1000, "ms", reference * 1000,
                    "ms sqlite3 -json", value / reference, None, None)
        self.extra.append(f"GET /api/users body: {int(size) / 1e6:.1f} MB")

    # --------------------------------------------------------- figures 11-12

    def patch_figure(self, count, rounds):
        """PATCH of one user's groups against DELETE of a user, each timed from
        the request to the users file renamed into place, in alternating rounds."""
        sandbox = self.big_database(count)
        service = sandbox.start()
        victims = sandbox.query("SELECT username FROM users ORDER BY username LIMIT ?", (rounds + 1,))
        target = victims[0][0]
        users_path = sandbox.users_path

        def inode():
            try:
                return os.stat(users_path).st_ino
            except FileNotFoundError:
                return None

        def until_written(send):
            before = inode()
            start = time.perf_counter()
            answer = send()
            if answer.status != 200:
                raise BenchError(f"request answered {answer}")
            deadline = start + 60
            while inode() == before:
                if time.perf_counter() > deadline:
                    raise BenchError("the users file was not written")
                time.sleep(0.0005)
            elapsed = time.perf_counter() - start
            # Past Authelia's watch quiet period, so no sync of the next round waits.
            time.sleep(service_quiet)
            return elapsed

        service_quiet = 1.2
        # A first sync writes the file once, so both paths start from one the service wrote.
        until_written(lambda: service.api("PATCH", f"/api/users/{target}",
                                          json.dumps({"add_groups": ["warm-up"]})))
        patches, deletes = [], []
        for i in range(rounds):
            log(f"PATCH and DELETE with {count} users ({i + 1}/{rounds})")
            patches.append(until_written(lambda i=i: service.api(
                "PATCH", f"/api/users/{target}", json.dumps({"add_groups": [f"team{i}"]}))))
            deletes.append(until_written(lambda i=i: service.api(
                "DELETE", f"/api/users/{victims[i + 1][0]}")))
        service.stop()
        value, reference = min(patches), min(deletes)
        self.figure(f"11 PATCH groups, {count} users", value * 1000, "ms", reference * 1000,
                    "ms DELETE (request to file written)", value / reference, "<= 1.20",
                    value / reference <= 1.2)

    def search_figure(self, sandbox, count, runs=5):
        """GET /api/users?q=...&limit=50 against sqlite3 running the same two
        statements (the page and the count) with LIKE on the same file; and
        against the same page without q, asked of the same service in turns."""
        needle = "rossi"
        service = sandbox.start()
        url = f"http://{service.address}/api/users?q={needle}&limit=50"
        plain_url = f"http://{service.address}/api/users?limit=50"

        def page(address, out):
            proc = run(["curl", "-sS", "-D", "-", "-o", os.path.join(self.work, out), "-w",
                        "%{http_code} %{time_total}", "-H", f"Authorization: Bearer {sandbox.secret}",
                        address], timeout=300)
            code, seconds = proc.stdout.splitlines()[-1].split()
            if code != "200":
                raise BenchError(f"GET {address} answered {code}")
            found = re.search(r"^X-Total-Count: (\d+)", proc.stdout, re.M | re.I)
            return float(seconds), int(found.group(1)) if found else None

        times, plain_times, total = [], [], None
        for _ in range(runs):
            seconds, total = page(url, "search.json")
            times.append(seconds)
            plain_times.append(page(plain_url, "plain.json")[0])
        # The first search reads the search's index of the users; so does the
        # first after a change of a display name (here to its capitals, which
        # the search does not tell from it).
        first = times[0]
        changed, display_name = sandbox.query(
            "SELECT username, displayname FROM users ORDER BY username LIMIT 1")[0]
        answer = service.api("PATCH", f"/api/users/{changed}",
                             json.dumps({"display_name": display_name.upper()}))
        if answer.status != 200:
            raise BenchError(f"PATCH answered {answer}")
        after_change = page(url, "changed.json")[0]
        service.stop()
        with open(os.path.join(self.work, "search.json"), "rb") as f:
            page = json.loads(f.read())
        where = " OR ".join(f"{column} LIKE '%{needle}%'" for column in ("username", "displayname",
                                                                           "email"))
        query = ("SELECT username, displayname, email, groups, disabled, created_at, updated_at "
                 f"FROM users WHERE {where} ORDER BY username LIMIT 50 OFFSET 0; "
                 f"SELECT COUNT(*) AS total FROM users WHERE {where};")
        ref = []
        for _ in range(runs):
            start = time.perf_counter()
            out = run(["sqlite3", "-json", sandbox.db_path, query], timeout=300).stdout
            ref.append(time.perf_counter() - start)
        expected_total = json.loads(out.strip().splitlines()[-1])[0]["total"]
        if len(page) != 50 or total != expected_total:
            raise BenchError(f"search gave {len(page)} users of {total}, sqlite3 {expected_total}")
        value, reference = min(times), min(ref)
        self.figure(f"12 GET /api/users?q=&limit=50, {count // 1000}k", value * 1000, "ms",
                    reference * 1000, "ms sqlite3 -json, LIKE", value / reference, "<= 2.0",
                    value / reference <= 2.0)
        plain = min(plain_times)
        self.figure(f"12b search page / page without q, {count // 1000}k", value * 1000, "ms",
                    plain * 1000, "ms GET /api/users?limit=50", value / plain, "<= 2.0",
                    value / plain <= 2.0)
        self.extra.append(f"search q={needle}: {total} of {count} users match; the first search "
                          f"{first * 1000:.1f} ms, the first after a change of a display name "
                          f"{after_change * 1000:.1f} ms")

    # --------------------------------------------------------- figures 6-7

    def bulk(self, users, mode=None, workers=None):
        """One bulk request of `users` users; mode: None for the instant
        stand-in, else a STANDIN_AUTHELIA_MODE of tests/stand-ins/authelia.
        Returns the time to the whole answer and the service's own CPU time."""
        sandbox = self.sandbox()
        env = {}
        if mode:
            shutil.copy(os.path.join(self.harness.STAND_INS, "authelia"), sandbox.path("bin/authelia"))
            env["STANDIN_AUTHELIA_MODE"] = mode
        if workers:
            env["QUORVANE_HASH_WORKERS"] = str(workers)
        service = sandbox.start(env=env)
        body = json.dumps({"users": [
            {"username": f"bulk{i:04d}", "display_name": f"Bulk User {i}",
             "email": f"bulk{i:04d}@example.org", "groups": ["staff", "dev"]}
            for i in range(users)]})
        cpu_before = process_cpu_seconds(service.proc.pid)
        start = time.perf_counter()
        answer = service.request("POST", "/api/users/bulk", body, token=sandbox.secret,
                                 timeout=1800)
        elapsed = time.perf_counter() - start
        cpu = process_cpu_seconds(service.proc.pid) - cpu_before
        if answer.status != 200 or json.loads(answer.body)["created"] != users:
            raise BenchError(f"bulk request answered {answer.status}: {answer.body[:500]!r}")
        stored = sandbox.query("SELECT COUNT(*) FROM users")[0][0]
        if stored != users:
            raise BenchError(f"bulk request stored {stored} of {users} users")
        service.stop()
        return elapsed, cpu

    def hash_floor(self, runs, mode, workers):
        """The time of `runs` runs of the stand-in's hash command, `workers` at
        a time, straight from here: what hashing alone costs."""
        stand_in = os.path.join(self.harness.STAND_INS, "authelia")
        env = dict(os.environ, STANDIN_AUTHELIA_MODE=mode, STANDIN_LOG_DIR="")
        argv = [stand_in] + HASH_ARGS

        def one(_):
            out = run(argv, env=env).stdout
            if "Random Password: " not in out or "Digest: $argon2id$" not in out:
                raise BenchError(f"the stand-in printed {out!r}")

        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(one, range(runs)))
        return time.perf_counter() - start

    # --------------------------------------------------------- figure 13

    def hostile_bodies(self, size):
        """Bulk bodies of about size bytes, each built to make the service hold
        as much as it can: many users, many tiny groups, texts that grow six
        times when echoed ("<" is written \\u003c), unknown members, nesting,
        attributes of many tiny values."""
        def fill(head, item, tail, sep=","):
            count = max(1, (size - len(head) - len(tail)) // (len(item) + len(sep)))
            return head + sep.join([item] * count) + tail

        escaped = "<" * 60000
        per_user = json.dumps({"username": escaped, "display_name": escaped,
                               "email": escaped + "@"})
        group_user = '{"groups":[' + ",".join(['""'] * 1001) + "]}"
        nesting = "[" * 9990 + "]" * 9990
        # A user's attributes are kept as JSON values, up to 282 per user and
        # 64,000 per request: values as small as JSON writes them.
        attribute_items = '{"attributes":{"x":[' + ",".join(["0"] * 280) + "]}}"
        attribute_members = ('{"attributes":{' + ",".join(f'"{i}":{{}}' for i in range(281))
                             + "}}")
        return {
            "tiny attribute values": fill('{"users":[', attribute_items, "]}"),
            "attribute members": fill('{"users":[', attribute_members, "]}"),
            "empty users": fill('{"users":[', "{}", "]}"),
            "null users": fill('{"users":[', "null", "]}"),
            # Every user kept, and 1001 groups of each.
            "tiny groups": '{"users":[' + ",".join([group_user] * 1000) + "]}",
            "one user, tiny groups": fill('{"users":[{"groups":[', '""', "]}]}"),
            "escaped texts": fill('{"users":[', per_user, "]}"),
            "one escaped text": '{"users":[{"username":"' + "<" * (size - 40) + '"}]}',
            "unknown members": fill('{"users":[{"x":[', '{"a":[1,"b"]}', "]}]}"),
            "nesting": fill('{"users":[', '{"x":' + nesting + "}", "]}"),
        }

    def body_memory_figure(self):
        """13. The peak memory one bulk request makes the service hold, against
        the size of its body, for the worst bodies under the body limit."""
        size = 4 * 1024 * 1024 - 1024
        sandbox = self.sandbox()
        worst = None
        for name, body in self.hostile_bodies(size).items():
            # A service of its own for each body: memory another request
            # freed would otherwise hide what this one takes.
            service = sandbox.start()
            service.api("POST", "/api/users/bulk", '{"users": [{"username": "warm"}]}')
            with open(f"/proc/{service.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # the peak (VmHWM) starts again from here
            before = vm_kib(service.proc.pid, "VmRSS")
            answer = service.request("POST", "/api/users/bulk", body, token=sandbox.secret,
                                     timeout=300)
            if answer.status not in (200, 400):
                raise BenchError(f"the {name} body was answered {answer.status}")
            grown = (vm_kib(service.proc.pid, "VmHWM") - before) * 1024
            service.stop()
            ratio = grown / len(body)
            self.extra.append(f"bulk body '{name}' ({len(body) / 2**20:.1f} MiB, answered "
                              f"{answer.status}): peak +{grown / 2**20:.1f} MiB, "
                              f"{ratio:.1f} x the body")
            if worst is None or ratio > worst[1]:
                worst = (name, ratio, len(body))
        name, ratio, length = worst
        self.figure("13 peak memory, worst bulk body", ratio, "x body", length / 2**20,
                    f"MiB body '{name}'", ratio, "<= 10", ratio <= 10)

    # --------------------------------------------------------- the report

    def report(self):
        print()
        print(f"{'figure':<34} {'value':>14}  {'reference':<40} {'ratio':>7}  {'goal':<9} result")
        def number(f):  # "2b" after "2", "10" after "9"
            first = f["figure"].split()[0]
            digits = re.match(r"\d+", first)
            return (int(digits.group()) if digits else 0, first)
        for f in sorted(self.figures, key=number):
            value = f"{f['value']:.1f} {f['unit']}"
            reference = f"{f['reference']:.1f} {f['reference_unit']}" if f["reference"] else "-"
            ratio = f"{f['ratio']:.3f}" if f["ratio"] is not None else "-"
            print(f"{f['figure']:<34} {value:>14}  {reference:<40} {ratio:>7}  "
                  f"{f['goal'] or '-':<9} {f['result'] or 'INFO'}")
        for line in self.extra:
            print(f"  {line}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--quick", action="store_true", help="short runs, small data (a smoke test)")
    parser.add_argument("--only", choices=["users-file", "search"],
                        help="only the users file figures (4, 8, 9 and 15-17), or the search's "
                        "(12, 12b)")
    args = parser.parse_args()

    started = time.time()
    bench = None
    try:
        bench = Bench(os.path.abspath(args.build), args.quick)
        count = 10000 if args.quick else 100000
        bulk_users = 100 if args.quick else 1000

        if not args.only:
            bench.http_figures()
            # 13. Peak memory of the worst bulk bodies against their size.
            log("peak memory of hostile bulk bodies")
            bench.body_memory_figure()

        big = bench.big_database(count)
        if args.only == "search":
            log(f"GET /api/users?q=...&limit=50 with {count} users")
            bench.search_figure(big, count)
            bench.report()
            return 0
        authelia = os.path.join(bench.work, "authelia")
        with open(authelia, "w") as f:
            f.write(INSTANT_AUTHELIA)
        os.chmod(authelia, 0o755)
        users_file = os.path.join(bench.work, "users.yml")
        log("in-process benchmarks (users file generation, bulk floor)")
        users_file_benchmarks = "GenerateUsersFile|FirstUsersFile|TakeOverOneChange"
        results = bench.in_process(users_file_benchmarks if args.only else
                                   users_file_benchmarks + "|BulkCreateFloor", big.db_path,
                                   users_file, authelia)

        # 4. Users file generation against python's C dumper and a synced copy.
        generate = results["BM_GenerateUsersFile"]
        generate_seconds = generate["real_time"] / 1000
        log("python3 yaml.dump with CSafeDumper")
        python = bench.yaml_reference(big.db_path, runs=2)
        log("dd copy of the users file with fsync")
        floor = bench.dd_floor(users_file)
        name = f"4 users file, {count} users"
        bench.figure(name + " vs python", generate_seconds * 1000, "ms", python["seconds"] * 1000,
                     "ms python3 CSafeDumper", generate_seconds / python["seconds"], "<= 0.10",
                     generate_seconds / python["seconds"] <= 0.1)
        bench.figure(name + " vs dd", generate_seconds * 1000, "ms", floor * 1000,
                     "ms dd bs=1M conv=fsync", generate_seconds / floor, "<= 3.0",
                     generate_seconds / floor <= 3.0)
        bench.extra.append(
            f"users file: {os.path.getsize(users_file) / 1e6:.1f} MB; generation peak memory "
            f"+{generate['peak_growth_KiB'] / 1024:.1f} MiB (python3: peak RSS "
            f"{python['max_rss_kib'] / 1024:.1f} MiB)")
        bench.sync_figures(results, count, floor, os.path.getsize(users_file) / 2**20)

        # 8-9. Reading that file, and a start with it.
        bench.read_figures(users_file, count)

        if args.only:
            bench.report()
            return 0

        # 5. The whole list through the service against sqlite3 -json.
        log(f"GET /api/users with {count} users")
        bench.list_figure(big, count)

        # 12. A search with paging through the service against sqlite3.
        log(f"GET /api/users?q=...&limit=50 with {count} users")
        bench.search_figure(big, count)

        # 11. A PATCH of one user's groups against the delete path.
        bench.patch_figure(10000, rounds=3 if args.quick else 5)

        # 6. A bulk request with the instant stand-in against its floor.
        log(f"bulk request of {bulk_users} users, instant stand-in")
        bulk_seconds, _ = bench.bulk(bulk_users)
        floor_entry = results["BM_BulkCreateFloor"]
        bulk_floor = floor_entry["real_time"] / 1000 * bulk_users / floor_entry["users"]
        bench.figure(f"6 bulk {bulk_users} users, instant hash", bulk_seconds * 1000, "ms",
                     bulk_floor * 1000, "ms floor (spawn + committed insert)",
                     bulk_seconds / bulk_floor, "<= 1.30", bulk_seconds / bulk_floor <= 1.3)

        # 7. The same with the cheap argon2 stand-in: time per user.
        log(f"bulk request of {bulk_users} users, cheap argon2 stand-in")
        argon2_seconds, _ = bench.bulk(bulk_users, mode="argon2")
        bench.figure(f"7 bulk {bulk_users} users, argon2 hash", argon2_seconds / bulk_users * 1000,
                     "ms/user", None, "", None, None, None)

        # 10. At Authelia's default cost, against the same runs N at a time.
        # The floor's runs are split around the request, half before and half
        # after, so that both see the same load from other work on the machine.
        workers = hash_workers()
        first_half = bulk_users // 2
        log(f"{first_half} runs of the authelia-default stand-in, {workers} at a time")
        floor_seconds = bench.hash_floor(first_half, "authelia-default", workers)
        log(f"bulk request of {bulk_users} users, authelia-default stand-in, {workers} workers")
        real_seconds, service_cpu = bench.bulk(bulk_users, mode="authelia-default",
                                               workers=workers)
        log(f"{bulk_users - first_half} more runs of the authelia-default stand-in")
        floor_seconds += bench.hash_floor(bulk_users - first_half, "authelia-default", workers)
        ratio = real_seconds / floor_seconds
        bench.figure(f"10 bulk {bulk_users} users, Authelia's cost", real_seconds, "s",
                     floor_seconds, f"s of {bulk_users} hash runs, {workers} at a time", ratio,
                     "<= 1.15", ratio <= 1.15)
        bench.extra.append(
            f"at Authelia's cost ({real_seconds / bulk_users * 1000:.0f} ms per user, "
            f"{workers} workers): {max(0.0, 1 - floor_seconds / real_seconds) * 100:.1f} % of "
            f"the time outside hashing; the service's own CPU (without its children) "
            f"{service_cpu:.1f} s; the whole answer arrived after {real_seconds:.0f} s")

        bench.report()
        print(f"\n{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
              f"{time.time() - started:.0f} s")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(bench.figures, f, indent=2)
        return 0
    except (BenchError, AssertionError, OSError, subprocess.SubprocessError) as error:
        print(f"benchmark could not run: {error}", file=sys.stderr)
        return 1
    finally:
        if bench is not None:
            bench.close()


if __name__ == "__main__":
    sys.exit(main())
