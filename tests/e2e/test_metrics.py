"""GET /metrics: Prometheus' own promtool accepts every scrape, the counters
move with the traffic sent (requests by route pattern and status,
authentication failures and 429s, syncs, hash runs, mails, users and jobs by
state), failures are counted as failures, and the scrape configuration and
alert rules of docs/operations.md pass promtool's checks and its rule tests."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Sandbox
from mail_peer import MailServer
from test_users_api import FIXED_DIGEST, IMPORTED

OPERATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "operations.md")
PROMTOOL = shutil.which("promtool")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
REFUSED_MAIL = "refused@example.org"
# The failed-attempt limit per client address.
LIMIT = 10

SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(?:,|$)')
ESCAPES = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse(text):
    """{(name, ((label, value), ...)): value} of an exposition."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            raise AssertionError(f"not a sample line: {line!r}")
        name, labels, value = match.groups()
        pairs = tuple(sorted(
            (label, re.sub(r'\\[\\"n]', lambda m: ESCAPES[m.group(0)], raw))
            for label, raw in LABEL.findall(labels or "")))
        samples[(name, pairs)] = float(value)
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def promtool(*args, stdin=None):
    if PROMTOOL is None:
        raise AssertionError("promtool is missing: scripts/install-deps installs Debian's prometheus")
    return subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, text=True, timeout=60)


def documented_block(first_line):
    """The code block of docs/operations.md whose first line is first_line."""
    with open(OPERATIONS, encoding="utf-8") as f:
        blocks = re.findall(r"^```yaml\n(.*?)^```", f.read(), re.M | re.S)
    found = [b for b in blocks if b.startswith(first_line + "\n")]
    if len(found) != 1:
        raise AssertionError(f"docs/operations.md: expected one block beginning {first_line!r}, found {len(found)}")
    return found[0]


def bulk(*names, domain="example.org"):
    return json.dumps({"users": [{"username": n, "display_name": n.title(),
                                  "email": REFUSED_MAIL if n == "refused" else f"{n}@{domain}"}
                                 for n in names]})


class ScrapeTest(unittest.TestCase):
    def start(self, env, watch=True, mail=True):
        smtp = None
        if mail:
            mail_dir = tempfile.mkdtemp(prefix="quorvane-mail-")
            self.addCleanup(shutil.rmtree, mail_dir, ignore_errors=True)
            server = MailServer(mail_dir, refuse=[REFUSED_MAIL])
            self.addCleanup(server.stop)
            smtp = {"address": f"smtp://127.0.0.1:{server.port}", "sender": "admin@example.org"}
        self.box = Sandbox(users=IMPORTED, watch=watch, smtp=smtp)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env=env)

    def scrape(self):
        resp = self.service.api("GET", "/metrics")
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), CONTENT_TYPE)
        self.assertEqual(resp.header("Cache-Control"), "no-store")
        text = resp.text
        checked = promtool("check", "metrics", stdin=text)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + text)
        return text, parse(text)

    def send_from(self, source, path, token):
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=30,
                                          source_address=(source, 0))
        try:
            conn.request("GET", path, headers={"Authorization": f"Bearer {token}"})
            resp = conn.getresponse()
            resp.read()
            return resp.status
        finally:
            conn.close()

    def wait_synced(self, syncs_before):
        """The samples once a sync after syncs_before ended and nothing waits."""
        found = {}

        def synced():
            found["samples"] = self.scrape()[1]
            samples = found["samples"]
            done = (value(samples, "quorvane_syncs_total", outcome="success")
                    + value(samples, "quorvane_syncs_total", outcome="failure"))
            return done > syncs_before and value(samples, "quorvane_sync_changes_waiting") == 0
        self.service.wait_for(synced, timeout=30, what="a sync")
        return found["samples"]


class MetricsTest(ScrapeTest):
    def test_the_counters_move_with_the_traffic_sent(self):
        self.start({"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST})
        started = time.time()
        # no token: the same refusal as the API's
        refused = self.service.request("GET", "/metrics")
        self.assertEqual(refused.status, 401)
        self.assertEqual(json.loads(refused.body)["error"]["message"], "Authorization header required")
        _, before = self.scrape()
        self.assertEqual(value(before, "quorvane_users", state="enabled"), 1)
        self.assertEqual(value(before, "quorvane_users", state="disabled"), 1)

        for _ in range(5):
            self.assertEqual(self.service.request("GET", "/api/health").status, 200)
        self.assertEqual(self.service.api("GET", "/api/users/alice").status, 200)
        self.assertEqual(self.service.request("GET", "/nowhere/secret-path").status, 404)
        self.assertEqual(self.service.request("GET", "/api//health").status, 301)
        for _ in range(LIMIT):
            self.assertEqual(self.send_from("127.0.0.7", "/api/users", "wrong"), 401)
        self.assertEqual(self.send_from("127.0.0.7", "/api/users", "wrong"), 429)

        created = json.loads(self.service.api("POST", "/api/users/bulk",
                                              body=bulk("carol", "dave", "refused")).body)
        self.assertEqual([u["status"] for u in created["users"]],
                         ["created", "created", "created (email failed)"])
        syncs = (value(before, "quorvane_syncs_total", outcome="success")
                 + value(before, "quorvane_syncs_total", outcome="failure"))
        synced = self.wait_synced(syncs)
        self.assertEqual(self.service.api("PATCH", "/api/users/dave",
                                          body='{"disabled": true}').status, 200)
        accepted = self.service.api("POST", "/api/users/bulk", body=bulk("erin"),
                                    headers={"Prefer": "respond-async"})
        self.assertEqual(accepted.status, 202, accepted)
        location = accepted.header("Location")
        self.service.wait_for(
            lambda: json.loads(self.service.api("GET", location).body)["status"] == "finished",
            what="the job")
        self.wait_synced(value(synced, "quorvane_syncs_total", outcome="success"))
        text, after = self.scrape()

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        requests = "quorvane_http_requests_total"
        self.assertEqual(delta(requests, route="GET /api/health", status="200"), 5)
        self.assertEqual(delta(requests, route="GET /api/users/{username}", status="200"), 1)
        self.assertEqual(delta(requests, route="none", status="404"), 1)
        self.assertEqual(delta(requests, route="none", status="301"), 1)
        self.assertEqual(delta(requests, route="/api/", status="401"), LIMIT)
        self.assertEqual(delta(requests, route="/api/", status="429"), 1)
        self.assertEqual(delta(requests, route="POST /api/users/bulk", status="200"), 1)
        self.assertEqual(delta(requests, route="POST /api/users/bulk", status="202"), 1)
        self.assertEqual(delta(requests, route="PATCH /api/users/{username}", status="200"), 1)
        # the refusal before the first scrape is in both
        self.assertEqual(value(after, requests, route="GET /metrics", status="401"), 1)
        self.assertEqual(delta("quorvane_authentication_failures_total"), LIMIT)
        self.assertEqual(value(after, "quorvane_authentication_failures_total"), LIMIT + 1)
        self.assertEqual(delta("quorvane_authentication_rate_limited_total"), 1)
        self.assertEqual(delta("quorvane_hash_runs_total", outcome="success"), 4)
        self.assertEqual(delta("quorvane_hash_runs_total", outcome="failure"), 0)
        self.assertEqual(delta("quorvane_hash_run_duration_seconds_count"), 4)
        self.assertEqual(delta("quorvane_mails_total", outcome="sent"), 3)
        self.assertEqual(delta("quorvane_mails_total", outcome="failed"), 1)
        self.assertGreaterEqual(delta("quorvane_syncs_total", outcome="success"), 2)
        self.assertEqual(delta("quorvane_syncs_total", outcome="failure"), 0)
        self.assertEqual(delta("quorvane_sync_duration_seconds_count"),
                         delta("quorvane_syncs_total", outcome="success"))
        self.assertEqual(value(after, "quorvane_sync_changes_waiting"), 0)
        last_sync = value(after, "quorvane_sync_last_success_timestamp_seconds")
        self.assertTrue(started - 1 <= last_sync <= time.time() + 1, (started, last_sync))
        self.assertEqual(value(after, "quorvane_users", state="enabled"), 4)  # alice carol refused erin
        self.assertEqual(value(after, "quorvane_users", state="disabled"), 2)  # bob dave
        self.assertEqual(value(after, "quorvane_jobs", state="finished"), 1)
        self.assertEqual(value(after, "quorvane_jobs", state="running"), 0)

        # a histogram per route: cumulative buckets ending in the count
        name = "quorvane_http_request_duration_seconds"
        buckets = sorted(((float(dict(labels)["le"]), count) for (metric, labels), count in after.items()
                          if metric == name + "_bucket"
                          and dict(labels)["route"] == "GET /api/health"))
        counts = [count for _, count in buckets]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(buckets[-1], (float("inf"), value(after, name + "_count",
                                                            route="GET /api/health")))
        self.assertGreaterEqual(counts[-1], 5)

        # the route is the pattern: no path that was sent shows
        routes = {dict(labels).get("route") for (_, labels) in after} - {None}
        self.assertIn("GET /api/users/{username}", routes)
        for sent in ("alice", "secret-path", "nowhere", "//"):
            self.assertNotIn(sent, text)
        self.assertTrue(all(r == "none" or r.startswith(("/", "GET ", "POST ", "PATCH ",
                                                         "DELETE ")) for r in routes), routes)
        # HEAD is counted under the GET pattern it reaches
        self.assertEqual(self.service.api("HEAD", "/metrics").status, 200)
        _, later = self.scrape()
        self.assertEqual(value(later, requests, route="GET /metrics", status="200")
                         - value(after, requests, route="GET /metrics", status="200"), 2)

    def test_failures_are_counted_as_failures(self):
        # Authelia's program fails every hash, systemctl and pkill every reload
        self.start({"STANDIN_AUTHELIA_MODE": "raw", "STANDIN_AUTHELIA_OUTPUT": "Error: boom\n",
                    "STANDIN_AUTHELIA_EXIT": "1", "STANDIN_SYSTEMCTL_EXIT": "1",
                    "STANDIN_PKILL_EXIT": "1"},
                   watch=False, mail=False)
        _, before = self.scrape()
        created = json.loads(self.service.api("POST", "/api/users/bulk", body=bulk("carol")).body)
        self.assertTrue(created["users"][0]["status"].startswith("password hash failed"),
                        created)
        self.assertEqual(self.service.api("DELETE", "/api/users/bob").status, 200)
        found = {}

        def failed():
            found["samples"] = self.scrape()[1]
            return value(found["samples"], "quorvane_syncs_total", outcome="failure") > 0
        self.service.wait_for(failed, timeout=30, what="a failed sync")
        after = found["samples"]
        self.assertEqual(value(after, "quorvane_hash_runs_total", outcome="failure")
                         - value(before, "quorvane_hash_runs_total", outcome="failure"), 1)
        self.assertEqual(value(after, "quorvane_hash_runs_total", outcome="success"), 0)
        self.assertEqual(value(after, "quorvane_syncs_total", outcome="success"), 0)
        # the users file was written, but no sync ended with Authelia reloaded: none succeeded
        self.assertNotIn(("quorvane_sync_last_success_timestamp_seconds", ()), after)
        self.assertEqual(value(after, "quorvane_users", state="disabled"), 0)


class DocumentedConfigurationTest(unittest.TestCase):
    """The scrape configuration and alert rules of docs/operations.md, as written there."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvane-prometheus-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.rules = os.path.join(self.dir, "quorvane-alerts.yml")
        with open(self.rules, "w") as f:
            f.write(documented_block("# quorvane-alerts.yml (rule_files: in prometheus.yml)"))

    def test_the_rules_pass_promtools_check(self):
        checked = promtool("check", "rules", self.rules)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("SUCCESS: 3 rules found", checked.stdout)

    def test_the_scrape_configuration_passes_promtools_check(self):
        token = os.path.join(self.dir, "quorvane.token")
        with open(token, "w") as f:
            f.write("qv_token\n")
        config = documented_block("# prometheus.yml")
        self.assertEqual(config.count("/etc/prometheus/quorvane.token"), 1)
        path = os.path.join(self.dir, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config.replace("/etc/prometheus/quorvane.token", token)
                    + f"rule_files: [{self.rules}]\n")
        checked = promtool("check", "config", path)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_each_alert_fires_for_its_series_and_only_then(self):
        labels = 'instance="q", job="quorvane"'
        failing, flapping = ("0+1x40", "5x40"), ("0+1x40", "5+1x40")
        failing_summary = "Quorvane cannot sync Authelia's users file; see GET /api/sync and its log"
        # (alert, its series, evaluated at, the labels and summary of its alert, or None)
        cases = [
            ("QuorvaneSyncFailing", {f'quorvane_syncs_total{{outcome="failure", {labels}}}': failing[0],
                                     f'quorvane_syncs_total{{outcome="success", {labels}}}': failing[1]},
             "25m", ({"severity": "critical", "outcome": "failure"}, failing_summary)),
            ("QuorvaneSyncFailing", {f'quorvane_syncs_total{{outcome="failure", {labels}}}': flapping[0],
                                     f'quorvane_syncs_total{{outcome="success", {labels}}}': flapping[1]},
             "25m", None),
            # the tests' clock starts at 0: a sync at 0 is 40 minutes old at 40m
            ("QuorvaneNoSyncForLong", {f"quorvane_sync_changes_waiting{{{labels}}}": "3x40",
                                       f"quorvane_sync_last_success_timestamp_seconds{{{labels}}}": "0x40"},
             "40m", ({"severity": "warning"}, "3 changes have waited over 30 minutes for a sync")),
            ("QuorvaneNoSyncForLong", {f"quorvane_sync_changes_waiting{{{labels}}}": "0x40",
                                       f"quorvane_sync_last_success_timestamp_seconds{{{labels}}}": "0x40"},
             "40m", None),
            ("QuorvaneNoSyncForLong", {f"quorvane_sync_changes_waiting{{{labels}}}": "3x40",
                                       f"quorvane_sync_last_success_timestamp_seconds{{{labels}}}": "0+60x40"},
             "40m", None),
            ("QuorvaneAuthenticationFailuresRising",
             {f"quorvane_authentication_failures_total{{{labels}}}": "0+5x20"}, "15m",
             ({"severity": "warning"}, "50 requests with a wrong token in 10 minutes")),
            ("QuorvaneAuthenticationFailuresRising",
             {f"quorvane_authentication_failures_total{{{labels}}}": "0+1x20"}, "15m", None),
        ]
        tests = []
        for alert, series, at, expected in cases:
            expected_alerts = []
            if expected is not None:
                expected_labels, summary = expected
                expected_alerts = [{"exp_labels": dict(expected_labels, instance="q", job="quorvane"),
                                    "exp_annotations": {"summary": summary}}]
            tests.append({"interval": "1m",
                          "input_series": [{"series": s, "values": v} for s, v in series.items()],
                          "alert_rule_test": [{"eval_time": at, "alertname": alert,
                                               "exp_alerts": expected_alerts}]})
        path = os.path.join(self.dir, "alerts-test.yml")
        with open(path, "w") as f:
            json.dump({"rule_files": [self.rules], "evaluation_interval": "1m", "tests": tests}, f)
        tested = promtool("test", "rules", path)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


if __name__ == "__main__":
    unittest.main()
