#!/usr/bin/env python3
"""A local update service for trying the updater by hand.

Listens on 127.0.0.1. GET /v1/app/download/windows?arch=x64 answers the
stub's release descriptor (API base: the origin + "/v1"); GET /api/stable
answers 302 with the package URL as Location; /packages/sha256/<digest> serves
the package, with byte ranges, If-Range and a strong ETag: a few MiB that the
service generates at start (deterministic bytes), or the file given by
--package-file. The chosen port, the package's digest and size are written as
JSON to the file given by --info once the service listens.
"""

import argparse
import hashlib
import json
import os
import random
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RANGE_PATTERN = re.compile(r"^bytes=(\d+)-(\d*)$")


class Package:
    def __init__(self, size, seed, path=None):
        if path:
            with open(path, "rb") as handle:
                self.content = handle.read()
        else:
            self.content = random.Random(seed).randbytes(size)
        self.sha256 = hashlib.sha256(self.content).hexdigest()
        self.etag = '"' + self.sha256[:32] + '"'
        self.path = "/packages/sha256/" + self.sha256


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HalvernUpdateService/1.0"
    package = None
    rate = 0  # bytes per second; 0 sends as fast as the client reads
    stable_delay = 0.0  # seconds before the 302 answer
    version = "1.0.0"  # version of the release descriptor
    quiet = False

    def log_message(self, format, *args):
        if not self.quiet:
            sys.stderr.write("update-service: %s %s\n" % (self.address_string(), format % args))

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def answer(self, send_body):
        target, _, query = self.path.partition("?")
        if target == "/v1/app/download/windows" and query == "arch=x64":
            self.serve_descriptor(send_body)
        elif target == "/api/stable":
            if self.stable_delay > 0:
                time.sleep(self.stable_delay)
            host = self.server.server_address
            self.send_response(302)
            self.send_header("Location", "http://%s:%d%s" % (host[0], host[1], self.package.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif target == self.package.path:
            self.serve_package(send_body)
        else:
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)

    def serve_descriptor(self, send_body):
        body = json.dumps({
            "platform": "windows",
            "arch": "x64",
            "packageType": "full",
            "version": self.version,
            "downloadPath": "/api/stable",
            "downloadUrl": None,
            "fileName": "HalvernBrowser-Setup-%s.exe" % self.version,
            "fileSize": len(self.package.content),
            "sha256": self.package.sha256,
        }).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def serve_package(self, send_body):
        content = self.package.content
        size = len(content)
        start, end = 0, size - 1
        status = 200
        requested = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        match = RANGE_PATTERN.match(requested.strip()) if requested else None
        # A range counts only for the same entity: If-Range must be absent or
        # equal the strong entity tag; otherwise the whole content goes out.
        if match and (if_range is None or if_range.strip() == self.package.etag):
            first = int(match.group(1))
            last = int(match.group(2)) if match.group(2) else size - 1
            if first >= size or last < first:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end, status = first, min(last, size - 1), 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", self.package.etag)
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if send_body:
            self.send_slice(content, start, end + 1)

    def send_slice(self, content, start, stop):
        piece = 65536
        began = time.monotonic()
        sent = 0
        try:
            for offset in range(start, stop, piece):
                chunk = content[offset:min(offset + piece, stop)]
                self.wfile.write(chunk)
                sent += len(chunk)
                if self.rate > 0:
                    ahead = sent / self.rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--size", type=int, default=6 * 1024 * 1024, help="package size in bytes")
    parser.add_argument("--seed", type=int, default=20260131, help="seed of the package bytes")
    parser.add_argument("--rate", type=int, default=0, help="body bytes per second (0: no limit)")
    parser.add_argument("--stable-delay", type=float, default=0.0, help="seconds before the 302 answer")
    parser.add_argument("--package-file", help="serve this file as the package instead of generated bytes")
    parser.add_argument("--version", default="1.0.0", help="version named by the release descriptor")
    parser.add_argument("--info", help="file that receives the service's JSON description")
    parser.add_argument("--quiet", action="store_true", help="log no requests")
    args = parser.parse_args()
    if args.size < 1:
        parser.error("--size must be at least 1")

    Handler.package = Package(args.size, args.seed, args.package_file)
    Handler.version = args.version
    Handler.rate = args.rate
    Handler.stable_delay = args.stable_delay
    Handler.quiet = args.quiet
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    origin = "http://127.0.0.1:%d" % port
    info = {
        "port": port,
        "apiOrigin": origin,
        "apiBase": origin + "/v1",
        "stableUrl": origin + "/api/stable",
        "packageUrl": origin + Handler.package.path,
        "sha256": Handler.package.sha256,
        "size": len(Handler.package.content),
        "etag": Handler.package.etag,
    }
    if args.info:
        temporary = args.info + ".tmp"
        with open(temporary, "w", encoding="ascii") as handle:
            json.dump(info, handle)
        os.replace(temporary, args.info)
    print(json.dumps(info), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
