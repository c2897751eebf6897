"""The service behind a real nginx configured as the deployment guide shows
(HTTPS on 127.0.0.1, docs/reverse-proxy.md): redirects through the proxy
land where they should, the page's files keep their headers, and the web
page works in a browser through it. (test_client_addresses checks the
failed-attempt limit per client through the same configuration.)"""

import json
import unittest
import urllib.parse

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the browser test skips: browser.available() says why
    pass

import browser
from harness import Sandbox
from reverse_proxy import ReverseProxy
from test_users_api import FIXED_DIGEST, IMPORTED

STAND_IN = {"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST,
            "QUORVANE_TRUSTED_PROXIES": "127.0.0.1"}
UNAVAILABLE = browser.available()


def header(headers, name):
    return next((value for key, value in headers.items() if key.lower() == name.lower()), None)


class BehindNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(users=IMPORTED, watch=True)
        try:
            cls.service = cls.box.start(env=STAND_IN)
            cls.proxy = ReverseProxy(cls.service.port, cls.box.dir).__enter__()
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__()
        cls.box.close()

    def test_redirects_land_on_the_proxys_address(self):
        # (method, path sent, status, Location, where following it ends)
        cases = [
            ("GET", "/", 302, "/admin/", "/admin/"),
            ("HEAD", "/", 302, "/admin/", "/admin/"),
            ("GET", "/admin", 301, "/admin/", "/admin/"),
            ("GET", "/admin?view=users", 301, "/admin/?view=users", "/admin/"),
            ("GET", "/api//health", 301, "/api/health", "/api/health"),
            ("GET", "/api/./health", 301, "/api/health", "/api/health"),
            ("GET", "/admin/../api/health", 301, "/api/health", "/api/health"),
        ]
        for method, path, status, location, lands in cases:
            with self.subTest(f"{method} {path}"):
                got, headers, _ = self.proxy.request(method, path)
                self.assertEqual((got, header(headers, "Location")), (status, location))
                # the browser resolves it against the proxy's address
                target = urllib.parse.urljoin(self.proxy.base + path, location)
                self.assertTrue(target.startswith(self.proxy.base + "/"), target)
                parts = urllib.parse.urlsplit(target)
                self.assertEqual(parts.path, lands)
                followed, _, _ = self.proxy.request("GET", target[len(self.proxy.base):])
                self.assertEqual(followed, 200, target)

    def test_plain_http_is_sent_to_https(self):
        status, headers, _ = self.proxy.request("GET", "/admin/", https=False,
                                                headers={"Host": "admin.example.org"})
        self.assertEqual((status, header(headers, "Location")),
                         (301, "https://admin.example.org/admin/"))

    def test_the_pages_headers_come_through(self):
        status, headers, body = self.proxy.request("GET", "/admin/")
        direct = self.service.request("GET", "/admin/")
        self.assertEqual(status, 200)
        self.assertEqual(body, direct.body)
        for name in ("Content-Type", "Content-Security-Policy", "X-Content-Type-Options",
                     "Referrer-Policy", "X-Frame-Options", "Cache-Control", "ETag"):
            self.assertEqual(header(headers, name), direct.header(name), name)
        # a conditional request through the proxy still gets its 304
        status, _, body = self.proxy.request("GET", "/admin/",
                                             headers={"If-None-Match": direct.header("ETag")})
        self.assertEqual((status, body), (304, b""))

    def test_the_api_through_the_proxy(self):
        status, _, body = self.proxy.request("GET", "/api/users/alice", token=self.box.secret)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["username"], "alice")
        status, _, body = self.proxy.request("GET", "/api/users", token="wrong", source="127.0.0.9")
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(body)["error"]["message"], "Invalid or expired token")

    @unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
    def test_the_web_page_in_a_browser(self):
        b = browser.Browser(arguments=self.proxy.browser_arguments())
        self.addCleanup(b.close)
        b.driver.get(self.proxy.base + "/")
        b.wait_visible("#token")
        self.assertEqual(b.driver.current_url, self.proxy.base + "/admin/")
        self.assertTrue(b.script("return window.isSecureContext"))

        b.find("#token").send_keys("not-the-token", Keys.ENTER)
        self.assertIn("Invalid or expired token", b.wait_text("#sign-in-error", "refused").text)
        field = b.find("#token")
        field.clear()
        field.send_keys(self.box.secret, Keys.ENTER)
        b.wait(lambda: {"alice", "bob"} <= {e.text for e in b.find_all("#users-rows a")},
               what="the users")

        b.script("window.location.hash = '#/add'")
        b.wait_visible("#add-username")
        b.find("#add-username").send_keys("proxied")
        b.find("#add-display-name").send_keys("Proxied User")
        b.find("#add-email").send_keys("proxied@example.org")
        b.find("#add-groups").send_keys("dev", Keys.ENTER)
        b.wait_visible("#add-results", timeout=60)
        self.assertIn("Created 1 of 1 users.", b.find("#add-results-summary").text)
        status, _, body = self.proxy.request("GET", "/api/users/proxied", token=self.box.secret)
        self.assertEqual((status, json.loads(body)["groups"]), (200, ["dev"]))

        # every request the page made went to the proxy's address
        addresses = b.script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(any("/api/users" in a for a in addresses), addresses)
        self.assertEqual([a for a in addresses if not a.startswith(self.proxy.base + "/")], [])
        self.assertEqual(b.errors(), [])


if __name__ == "__main__":
    unittest.main()
