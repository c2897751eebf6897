"""A real nginx (Debian's package) as a reverse proxy in front of the
service, the way README's deployment example sets it up: its own
configuration, pid file, logs and temporary folders in a folder of the test,
on 127.0.0.1 with a free port; never the system's service."""

import http.client
import os
import signal
import subprocess
import tempfile
import time

from harness import free_port

# The proxy part of README's example, word for word.
LOCATION = """
        proxy_pass http://127.0.0.1:{upstream};
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_read_timeout 600s;
"""


def nginx_config(folder, port, server, workers="1"):
    """A whole nginx configuration that keeps to folder (pid file, error log,
    temporary files) and serves `server` (the lines inside its server block)
    on 127.0.0.1:port. Started as root, nginx runs its workers as nobody
    (Debian has no group "nobody", nginx's default)."""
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
    server {{
        listen 127.0.0.1:{port};
        {server}
    }}
}}
"""


class ReverseProxy:
    """nginx listening on 127.0.0.1:port, passing everything to the service
    on upstream_port. Use as a context manager."""

    def __init__(self, upstream_port, parent_dir):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=parent_dir)
        # nginx's workers run as another user when started as root
        os.chmod(parent_dir, 0o755)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.upstream_port = upstream_port
        self.proc = None

    def config(self):
        return nginx_config(self.dir, self.port, "client_max_body_size 8m;\n"
                            f"location / {{{LOCATION.format(upstream=self.upstream_port)}}}")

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

    def request(self, method, path, token=None, source="127.0.0.1", headers=None, body=None):
        """(status, headers, body) of one request sent from the source
        address (any of 127.0.0.0/8 reaches the proxy)."""
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60,
                                          source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()
