"""The failed-attempt limit against concurrent guesses, and the client
address behind a reverse proxy: many wrong tokens sent at once from one
address get no more than the limit hashed; a trusted proxy's X-Forwarded-For
names the client (IPv6 clients counted per /64), anybody else's is ignored;
a real nginx in front keeps administrators on different addresses apart."""

import json
import unittest

from harness import Sandbox, run_together
from reverse_proxy import ReverseProxy

LIMIT = 10
TOO_MANY = "Too many failed authentication attempts"


def bootstrapped():
    box = Sandbox()
    result = box.run("-bootstrap")
    assert result.returncode == 0, result
    return box


def create_token(box, name):
    result = box.run("token", "create", name)
    assert result.returncode == 0, result
    return result.stdout.strip()


class ConcurrentGuessesTest(unittest.TestCase):
    def setUp(self):
        self.box = bootstrapped()
        self.addCleanup(self.box.close)
        self.remembered = create_token(self.box, "alice")
        self.fresh = create_token(self.box, "bob")
        self.service = self.box.start(env={"QUORVANE_TRUSTED_PROXIES": "127.0.0.1"})
        self.assertEqual(self.status(self.remembered), 200)  # verified before the flood

    def status(self, token, client=None):
        headers = {"X-Forwarded-For": client} if client else None
        return self.service.request("GET", "/api/users", token=token, headers=headers).status

    def test_two_hundred_wrong_tokens_at_once_get_no_more_than_the_limit_hashed(self):
        attacker = "203.0.113.5"

        def send(i):
            if i == 100:  # a remembered token from the same address, in the middle of it
                return ("remembered", self.status(self.remembered, attacker))
            if i == 150:  # another administrator, a token never verified yet
                return ("fresh", self.status(self.fresh, "198.51.100.7"))
            return ("guess", self.status(f"wrong-{i}", attacker))

        results = run_together([lambda i=i: send(i) for i in range(200)])
        guesses = [status for kind, status in results if kind == "guess"]
        self.assertEqual(len(guesses), 198)
        # every 401 is a token that was hashed; the others were refused before
        self.assertEqual(guesses.count(401), LIMIT, guesses)
        self.assertEqual(guesses.count(429), 198 - LIMIT)
        self.assertIn(("remembered", 200), results)
        self.assertIn(("fresh", 200), results)
        # the address stays blocked, for a token that would need hashing too
        resp = self.service.request("GET", "/api/users", token=self.box.secret,
                                    headers={"X-Forwarded-For": attacker})
        self.assertEqual(resp.status, 429)
        self.assertEqual(json.loads(resp.body)["error"]["message"], TOO_MANY)
        self.assertTrue(1 <= int(resp.header("Retry-After")) <= 60)
        self.assertEqual(self.status(self.box.secret, "198.51.100.8"), 200)

    def test_a_burst_of_one_new_valid_token_is_admitted_whole(self):
        # Many more requests than the limit, from one address: they wait for
        # the one check of the token instead of each taking an attempt.
        results = run_together([lambda: self.status(self.fresh, "198.51.100.9")] * 60)
        self.assertEqual(results, [200] * 60)

    def test_ipv6_clients_count_per_slash_64(self):
        for i in range(LIMIT):
            self.assertEqual(self.status("wrong", f"2001:db8:1:2::{i + 1:x}"), 401)
        self.assertEqual(self.status("wrong", "2001:db8:1:2:ffff:ffff:ffff:ffff"), 429)
        self.assertEqual(self.status(self.box.secret, "2001:db8:1:2::abcd"), 429)
        self.assertEqual(self.status(self.box.secret, "2001:db8:1:3::1"), 200)


class UntrustedForwardedForTest(unittest.TestCase):
    """Without QUORVANE_TRUSTED_PROXIES the header changes nothing: a client
    cannot dodge the limit by writing another address into it."""

    def test_a_forged_header_is_ignored(self):
        box = bootstrapped()
        self.addCleanup(box.close)
        service = box.start()
        for i in range(LIMIT):
            resp = service.request("GET", "/api/users", token="wrong",
                                   headers={"X-Forwarded-For": f"198.51.100.{i}"})
            self.assertEqual(resp.status, 401)
        resp = service.request("GET", "/api/users", token=box.secret,
                               headers={"X-Forwarded-For": "198.51.100.200"})
        self.assertEqual(resp.status, 429)

    def test_a_setting_that_names_no_address_stops_the_start(self):
        box = bootstrapped()
        self.addCleanup(box.close)
        result = box.run("-listen", "127.0.0.1:1", env={"QUORVANE_TRUSTED_PROXIES": "10.0.0.0/8 proxy"})
        self.assertEqual(result.returncode, 1)
        self.assertIn('Failed to load configuration: invalid QUORVANE_TRUSTED_PROXIES '
                      '"10.0.0.0/8 proxy": "proxy" is not an IP address or CIDR range', result.stderr)


class BehindNginxTest(unittest.TestCase):
    """Debian's nginx in front, configured as the deployment guide shows
    (docs/reverse-proxy.md): administrators
    on different addresses (127.0.0.2, 127.0.0.3) keep their own limits."""

    def start(self, trusted):
        box = bootstrapped()
        self.addCleanup(box.close)
        env = {"QUORVANE_TRUSTED_PROXIES": trusted} if trusted else None
        service = box.start(env=env)
        proxy = ReverseProxy(service.port, box.dir).__enter__()
        self.addCleanup(proxy.__exit__)
        return box, proxy

    def test_one_administrators_typos_do_not_lock_out_another(self):
        box, proxy = self.start("127.0.0.1")
        for i in range(LIMIT):
            # a header the client wrote itself does not help it: nginx appends the real address
            status, _, _ = proxy.request("GET", "/api/users", token="typo", source="127.0.0.2",
                                         headers={"X-Forwarded-For": f"198.51.100.{i}"})
            self.assertEqual(status, 401)
        status, headers, body = proxy.request("GET", "/api/users", token=box.secret, source="127.0.0.2")
        self.assertEqual(status, 429)
        self.assertEqual(json.loads(body)["error"]["message"], TOO_MANY)
        status, _, _ = proxy.request("GET", "/api/users", token=box.secret, source="127.0.0.3")
        self.assertEqual(status, 200)

    def test_without_the_setting_everybody_behind_the_proxy_shares_its_address(self):
        box, proxy = self.start(None)
        for _ in range(LIMIT):
            self.assertEqual(proxy.request("GET", "/api/users", token="typo", source="127.0.0.2")[0], 401)
        self.assertEqual(proxy.request("GET", "/api/users", token=box.secret, source="127.0.0.3")[0], 429)


if __name__ == "__main__":
    unittest.main()
