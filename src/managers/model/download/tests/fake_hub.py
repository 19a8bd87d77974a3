#!/usr/bin/env python3
"""A model hub and file host on the loopback interface, for the download tests.

Started with a scenario file (JSON); prints "PORTS <hub> <files>" once both listen, then serves until
it is terminated or its time limit passes. The hub answers HEAD and GET on
/<org>/<name>/resolve/<revision>/<file> with the hub's headers and, unless a file says otherwise, a
redirect to the file host. The file host serves the bytes with byte ranges and follows each file's plan:
one entry per successive GET (status, cut, stall, ignored range, 416, wrong Content-Range, more bytes
than announced, wrong bytes). A file with "git_blob" is one the hub keeps in git: the hub serves it
itself, named by its git blob id (ETag, no X-Linked-Etag). GET /_log on either port gives the requests
seen so far.
"""

import hashlib
import http.server
import json
import random
import re
import socketserver
import sys
import threading
import time
import urllib.parse

LOG = []
LOG_LOCK = threading.Lock()
COUNTS = {}


def content(spec):
    if "path" in spec:
        with open(spec["path"], "rb") as f:
            return f.read()
    return random.Random(spec.get("seed", 1)).randbytes(spec["size"])


def load(path):
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    files = {}
    for repo, info in scenario.get("repos", {}).items():
        for name, spec in info["files"].items():
            data = content(spec)
            spec = dict(spec, size=len(data))
            files[("hub", repo, name)] = dict(spec, data=data, commit=info["commit"],
                                              sha=hashlib.sha256(data).hexdigest())
    for name, spec in scenario.get("direct", {}).items():
        data = content(spec)
        files[("direct", name)] = dict(spec, data=data, sha=hashlib.sha256(data).hexdigest())
    return scenario, files


def next_step(key, spec):
    with LOG_LOCK:
        n = COUNTS.get(key, 0)
        COUNTS[key] = n + 1
    plan = spec.get("plan", [])
    return plan[n] if n < len(plan) else {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeHub"
    sys_version = ""

    def log_message(self, *args):
        pass

    def record(self):
        with LOG_LOCK:
            LOG.append({"server": self.server.role, "method": self.command, "path": self.path,
                        "range": self.headers.get("Range"),
                        "authorization": self.headers.get("Authorization")})

    def send_plain(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def route(self):
        path = urllib.parse.urlparse(self.path).path
        if path == "/_log":
            with LOG_LOCK:
                body = json.dumps(LOG).encode()
            return self.send_plain(200, body, {"Content-Type": "application/json"})
        self.record()
        if self.server.role == "hub":
            m = re.fullmatch(r"/([^/]+/[^/]+)/resolve/([^/]+)/(.+)", path)
            if not m:
                return self.send_plain(404, b"Repository not found")
            repo, revision, name = m.group(1), urllib.parse.unquote(m.group(2)), urllib.parse.unquote(m.group(3))
            spec = FILES.get(("hub", repo, name))
            if spec is None:
                return self.send_plain(404, b"Entry not found", {"X-Error-Code": "EntryNotFound"})
            if spec.get("hub_status"):
                return self.send_plain(spec["hub_status"])
            if spec.get("git_blob"):
                blob_id = hashlib.sha1(b"blob %d\0" % len(spec["data"]) + spec["data"]).hexdigest()
                headers = {"X-Repo-Commit": spec["commit"], "ETag": '"%s"' % spec.get("etag", blob_id)}
                return self.serve(("hub", repo, name), spec, headers)
            headers = {"X-Repo-Commit": spec.get("commit_header", spec["commit"]),
                       "X-Linked-Etag": '"%s"' % spec.get("etag", spec["sha"]),
                       "X-Linked-Size": str(spec.get("announced_size", spec["size"])),
                       "ETag": '"%s"' % spec.get("etag", spec["sha"])}
            if spec.get("same_host"):
                return self.serve(("hub", repo, name), spec, headers)
            files_port = SCENARIO["files_port"]
            location = "http://127.0.0.1:%d/blobs/%s?repo=%s&file=%s" % (
                files_port, spec["sha"], urllib.parse.quote(repo, safe=""), urllib.parse.quote(name, safe=""))
            self.send_response(302)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        if path.startswith("/blobs/"):
            key = ("hub", query["repo"][0], query["file"][0])
        elif path.startswith("/direct/"):
            key = ("direct", urllib.parse.unquote(path[len("/direct/"):]))
        elif path.startswith("/mirror/"):
            parts = urllib.parse.unquote(path[len("/mirror/"):]).split("/")
            key = ("hub", "/".join(parts[:2]), "/".join(parts[3:]))
            mirror = SCENARIO.get("mirror", {})
            if mirror.get("status"):
                return self.send_plain(mirror["status"])
        else:
            return self.send_plain(404)
        spec = FILES.get(key)
        if spec is None:
            return self.send_plain(404)
        self.serve(key, spec, {})

    def serve(self, key, spec, extra_headers):
        step = next_step((self.server.role, self.command) + key, spec)
        if step.get("sleep_before"):
            time.sleep(step["sleep_before"])
        if step.get("status"):
            return self.send_plain(step["status"])
        data = spec["data"]
        if step.get("corrupt") or spec.get("corrupt"):
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        start, end = 0, len(data) - 1
        status = 200
        ranged = self.headers.get("Range")
        if ranged and not step.get("ignore_range") and not spec.get("ignore_range"):
            if step.get("range_416"):
                return self.send_plain(416, b"", {"Content-Range": "bytes */%d" % len(data)})
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", ranged)
            if m:
                start = int(m.group(1))
                if m.group(2):
                    end = min(int(m.group(2)), len(data) - 1)
                if start >= len(data):
                    return self.send_plain(416, b"", {"Content-Range": "bytes */%d" % len(data)})
                status = 206
        body = data[start:end + 1]
        if step.get("extra"):
            body = body + b"\0" * step["extra"]
        self.send_response(status)
        for k, v in extra_headers.items():
            self.send_header(k, v)
        if status == 206:
            header = step.get("content_range", "bytes %d-%d/%d" % (start, end, len(data)))
            if header is not None:
                self.send_header("Content-Range", header)
        self.send_header("Accept-Ranges", "bytes")
        if step.get("no_length") or step.get("extra"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = step.get("cut_after")
        stall = step.get("stall_after")
        sent = 0
        piece = step.get("piece", 65536)
        try:
            while sent < len(body):
                limit = len(body)
                if cut is not None:
                    limit = min(limit, cut)
                if stall is not None:
                    limit = min(limit, stall)
                if sent >= limit:
                    break
                chunk = body[sent:min(limit, sent + piece)]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                if step.get("delay"):
                    time.sleep(step["delay"])
            if stall is not None and sent < len(body):
                time.sleep(step.get("stall_seconds", 30))
        except (BrokenPipeError, ConnectionResetError):
            pass
        if sent < len(body) or step.get("no_length") or step.get("extra"):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global SCENARIO, FILES
    SCENARIO, FILES = load(sys.argv[1])
    hub = Server(("127.0.0.1", 0), Handler)
    hub.role = "hub"
    files = Server(("127.0.0.1", 0), Handler)
    files.role = "files"
    SCENARIO["files_port"] = files.server_address[1]
    for server in (hub, files):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (hub.server_address[1], files.server_address[1]), flush=True)
    time.sleep(float(SCENARIO.get("lifetime", 120)))


if __name__ == "__main__":
    main()
