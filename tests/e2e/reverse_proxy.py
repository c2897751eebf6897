"""A real nginx (Debian's package) as a reverse proxy in front of the
service, configured as the deployment guide (docs/reverse-proxy.md) shows:
its nginx example is read from that page, and only its ports, certificate
and upstream are replaced. Its own configuration, pid file, logs and
temporary folders live in a folder of the test, on 127.0.0.1 with free
ports; never the system's service."""

import base64
import hashlib
import http.client
import os
import re
import signal
import ssl
import subprocess
import tempfile
import time

from harness import free_port

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                     "reverse-proxy.md")


def nginx_http_config(folder, servers, workers="1"):
    """A whole nginx configuration that keeps to folder (pid file, error log,
    temporary files) and holds `servers` (whole server blocks). Started as
    root, nginx runs its workers as nobody (Debian has no group "nobody",
    nginx's default)."""
    user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
    temp = os.path.join(folder, "tmp")
    os.makedirs(temp, exist_ok=True)
    return f"""{user}worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
{servers}
}}
"""


def nginx_config(folder, port, server, workers="1"):
    """nginx_http_config with one server on 127.0.0.1:port whose block holds
    the lines `server`."""
    return nginx_http_config(folder, f"""    server {{
        listen 127.0.0.1:{port};
        {server}
    }}""", workers)


def documented_servers():
    """The server blocks of the guide's nginx example, as written there."""
    with open(GUIDE, encoding="utf-8") as f:
        blocks = re.findall(r"^```nginx\n(.*?)^```", f.read(), re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError(f"{GUIDE}: expected one nginx example, found {len(blocks)}")
    return blocks[0]


def replace_once(text, pattern, replacement):
    """text with the one match of pattern replaced; a guide whose example no
    longer has the line fails here instead of testing something else."""
    result, count = re.subn(pattern, lambda _: replacement, text, flags=re.M)
    if count != 1:
        raise AssertionError(f"{GUIDE}: {pattern!r} matched {count} times in the nginx example")
    return result


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key,
    the base64 SHA-256 of its public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                            check=True, capture_output=True).stdout
    return cert, key, base64.b64encode(hashlib.sha256(public).digest()).decode()


class ReverseProxy:
    """nginx as the guide configures it: HTTPS on 127.0.0.1:port and the
    redirect to HTTPS on 127.0.0.1:http_port, passing everything to the
    service on upstream_port. Use as a context manager."""

    def __init__(self, upstream_port, parent_dir):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=parent_dir)
        # nginx's workers run as another user when started as root
        os.chmod(parent_dir, 0o755)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.http_port = free_port()
        self.upstream_port = upstream_port
        self.cert, self.key, self.spki = make_certificate(self.dir)
        self.tls = ssl.create_default_context(cafile=self.cert)
        self.base = f"https://127.0.0.1:{self.port}"
        self.proc = None

    def config(self):
        servers = documented_servers()
        for pattern, replacement in [
            (r"^\s*listen \[::\]:443 ssl;\n", ""),
            (r"^\s*listen \[::\]:80;\n", ""),
            (r"listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;"),
            (r"listen 80;", f"listen 127.0.0.1:{self.http_port};"),
            (r"ssl_certificate \S+;", f"ssl_certificate {self.cert};"),
            (r"ssl_certificate_key \S+;", f"ssl_certificate_key {self.key};"),
            (r"proxy_pass http://127\.0\.0\.1:8080;", f"proxy_pass http://127.0.0.1:{self.upstream_port};"),
        ]:
            servers = replace_once(servers, pattern, replacement)
        return nginx_http_config(self.dir, servers)

    def __enter__(self):
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.config())
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx ended: {self.proc.stderr.read().decode()}")
            try:
                if self.request("GET", "/api/health")[0] == 200:
                    return self
            except OSError:
                pass
            if time.time() > deadline:
                raise AssertionError("nginx did not pass the health check through")
            time.sleep(0.05)

    def __exit__(self, *_):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()

    def browser_arguments(self):
        """What makes Chromium trust this proxy's certificate, and no other."""
        return [f"--ignore-certificate-errors-spki-list={self.spki}"]

    def request(self, method, path, token=None, source="127.0.0.1", headers=None, body=None,
                https=True):
        """(status, headers, body) of one request sent from the source
        address (any of 127.0.0.0/8 reaches the proxy), over HTTPS or to the
        plain HTTP server that redirects to it."""
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if https:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60,
                                               source_address=(source, 0), context=self.tls)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=60,
                                              source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()
