"""A real SMTP server (aiosmtpd) for the end-to-end tests, with a throw-away
certificate authority made by the openssl command."""

import base64
import glob
import json
import os
import subprocess
import time

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "smtp", "smtp_server.py")


def make_pki(directory):
    """A CA and a certificate for localhost/127.0.0.1; returns (ca, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca, ca_key = os.path.join(directory, "ca.crt"), os.path.join(directory, "ca.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quorvane e2e CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    cert, key, csr = (os.path.join(directory, n) for n in ("localhost.crt", "localhost.key", "localhost.csr"))
    ext = os.path.join(directory, "localhost.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "7", "-days", "2",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


class MailServer:
    def __init__(self, directory, mode="plain", refuse=(), cert=None, key=None, auth=None):
        self.out = os.path.join(directory, f"mail-{mode}")
        os.makedirs(self.out, exist_ok=True)
        args = ["/usr/bin/python3", SERVER, "--mode", mode, "--out", self.out]
        for address in refuse:
            args += ["--refuse", address]
        if cert:
            args += ["--cert", cert, "--key", key]
        if auth:
            args += ["--auth", auth]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise RuntimeError(f"mail server did not start: {line!r}")
        self.port = int(line.split()[1])

    def mails(self, count=None, timeout=15):
        deadline = time.time() + timeout
        while True:
            paths = sorted(glob.glob(os.path.join(self.out, "mail-*.json")))
            if count is None or len(paths) >= count or time.time() > deadline:
                break
            time.sleep(0.05)
        mails = []
        for path in paths:
            with open(path) as f:
                record = json.load(f)
            record["data"] = base64.b64decode(record["data"]).decode("utf-8")
            mails.append(record)
        return mails

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
