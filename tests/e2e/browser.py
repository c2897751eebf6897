"""A headless Chromium driven through Selenium for the web page's tests.

Debian's chromium and chromium-driver with python3-selenium: a fresh profile
per browser, no network but this machine (every host name but 127.0.0.1
fails to resolve, and the background services that call home are off), the
browser's console kept for the tests to read, screenshots saved under
QUORVANE_SCREENSHOT_DIR (default: screenshots/ beside the binary under test),
and axe-core's accessibility rules run on the page as it is shown
(`Browser.assert_accessible`; axe-core is the version tests/e2e/axe pins,
which scripts/install-deps installs)."""

import os
import shutil
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                            TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # available() says why the browser tests skip
    webdriver = None

import harness

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "axe", "node_modules", "axe-core", "axe.min.js")
SCREENSHOT_DIR = os.environ.get(
    "QUORVANE_SCREENSHOT_DIR",
    os.path.join(os.path.dirname(os.path.abspath(harness.BIN)), "screenshots"))


def available():
    """Why the browser tests cannot run here, or None when they can."""
    if webdriver is None:
        return "python3-selenium is missing (scripts/install-deps installs it)"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"{path} is missing (scripts/install-deps installs chromium and chromium-driver)"
    return None


def describe_violations(violations):
    """axe-core's violations as lines: the rule, its impact and help, then
    each element it found (its CSS path) with what to fix."""
    lines = []
    for violation in violations:
        lines.append(f"{violation['id']} ({violation.get('impact') or 'no impact given'}): "
                     f"{violation['help']} <{violation.get('helpUrl', '')}>")
        for node in violation["nodes"]:
            target = " ".join(" >> ".join(part) if isinstance(part, list) else part for part in node["target"])
            summary = " ".join((node.get("failureSummary") or "").split())
            lines.append(f"  at {target}: {summary}")
    return lines


class Browser:
    def __init__(self, width=1280, height=900, arguments=()):
        """arguments: more of Chromium's command-line switches."""
        self.profile = tempfile.mkdtemp(prefix="quorvane-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in [
            "--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--disable-default-apps", "--disable-domain-reliability", "--metrics-recording-only",
            "--disable-client-side-phishing-detection", "--disable-features=Translate,OptimizationHints,MediaRouter",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
            *arguments,
        ] + self.sandbox_arguments():
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.log = []

    @staticmethod
    def sandbox_arguments():
        # Chromium's sandbox refuses to start as root; any other user keeps it.
        return ["--no-sandbox"] if os.geteuid() == 0 else []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # Finding and waiting

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait(self, predicate, timeout=20, what="the page"):
        try:
            # A list the page renders anew may go stale under the predicate: ask again.
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda _: predicate())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}; browser log: {self.read_log()}") from None

    def wait_visible(self, css, timeout=20):
        return self.wait(lambda: self.find_all(css) and self.find(css).is_displayed() and self.find(css),
                         timeout, f"{css} to show")

    def wait_text(self, css, fragment, timeout=20):
        """The first shown element of css whose text holds fragment."""
        return self.wait(lambda: next((e for e in self.find_all(css) if e.is_displayed() and fragment in e.text),
                                      False), timeout, f"{fragment!r} in {css}")

    def wait_exact(self, css, text, timeout=20):
        """The first shown element of css whose text is text."""
        return self.wait(lambda: next((e for e in self.find_all(css) if e.is_displayed() and e.text == text),
                                      False), timeout, f"{css} to read {text!r}")

    def wait_focus(self, element_id, timeout=20):
        self.wait(lambda: self.script("return document.activeElement.id") == element_id, timeout,
                  f"#{element_id} to have the focus")

    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    # The browser's console and alerts

    def read_log(self):
        self.log += self.driver.get_log("browser")
        return self.log

    def errors(self):
        """Console entries at error level other than failed requests, which
        the page makes on purpose (a refused token, a probe of a route)."""
        return [e for e in self.read_log() if e["level"] == "SEVERE" and e.get("source") != "network"]

    def alert_text(self):
        try:
            return self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return None

    # Accessibility

    def accessibility_violations(self, context=None):
        """axe-core's violations on the page as it is now (context: a CSS
        selector to check instead of the whole document). axe-core is put
        into the page for the check through the driver, which the page's
        Content-Security-Policy does not govern."""
        if not os.path.isfile(AXE):
            # A missing checker fails the check rather than skipping it.
            raise AssertionError(f"{AXE} is missing: scripts/install-deps installs axe-core")
        if not self.script("return typeof window.axe === 'object'"):
            with open(AXE, encoding="utf-8") as f:
                self.script(f.read() + "\n;window.axe = axe;")
        result = self.driver.execute_async_script("""
            const [context, done] = arguments;
            axe.run(context ? document.querySelector(context) : document, {resultTypes: ['violations']})
              .then(r => done({violations: r.violations}), e => done({error: String(e)}));""", context)
        if "error" in result:
            raise AssertionError(f"axe-core could not check the page: {result['error']}")
        return result["violations"]

    def assert_accessible(self, screen, context=None):
        """Fails, listing every violation of axe-core's rules (rule, elements,
        what to fix), unless the page as shown has none. screen names what is
        on it, for the message."""
        violations = self.accessibility_violations(context)
        if violations:
            raise AssertionError(f"axe-core found {len(violations)} kinds of violation on {screen}:\n"
                                 + "\n".join(describe_violations(violations)))

    # Screenshots

    def screenshot(self, name):
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        time.sleep(0.2)  # let the last paint land
        path = os.path.join(SCREENSHOT_DIR, f"{name}.png")
        self.driver.save_screenshot(path)
        return path

    def full_page_screenshot(self, name, width=None, max_height=2000):
        """A screenshot of the whole page's height (at most max_height pixels)."""
        size = self.driver.get_window_size()
        if width:
            self.driver.set_window_size(width, size["height"])
        height = self.script("return Math.min(document.documentElement.scrollHeight, arguments[0])", max_height)
        self.driver.set_window_size(width or size["width"], max(height + 100, 400))
        try:
            return self.screenshot(name)
        finally:
            self.driver.set_window_size(size["width"], size["height"])
