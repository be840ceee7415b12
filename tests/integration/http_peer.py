#!/usr/bin/python3
"""A scripted HTTP server for the faults a real web server will not produce on request.

Listens on two free ports of 127.0.0.1 (the second stands for another host behind a
redirect) and writes "<port> <port2>" as one line to the file named by its argument once
both listen. Every request is recorded as "METHOD PORT PATH AUTHORIZATION" and the record is
read with GET /__log. Runs until it is killed.

Paths (the last component is the file name the client asks for):
  /file/<name>             200 with Content-Length and Last-Modified (2001-02-03 04:05:06 GMT)
  /head405/<name>          HEAD answered 405; GET as /file/
  /bare/<name>             no Content-Length, no Last-Modified; the body ends with the connection
  /lenonly/<name>          Content-Length but no Last-Modified
  /redirect/<n>/<name>     n > 0: 302 to /redirect/<n-1>/<name>; n = 0: as /file/
  /cross/<name>            302 to http://127.0.0.1:<port2>/auth/<name>
  /same/<name>             302 to /auth/<name> on this port
  /auth/<name>             200, the body is the Authorization header received (or "none")
  /agent/<name>            200, the body is the User-Agent header received
  /short/<name>            Content-Length 1000, then 10 bytes and the connection closes
  /status/<code>/<name>    that status with a small body
  /gone/<name>             302 to /status/410/<name>
  /nolocation/<name>       302 without a Location
  /silent/<name>           reads the request and never answers
  /bigpage/                a folder page of 11 MiB whose one link comes at its end
  /mixed/                  a folder page linking missing.txt (404) then ok.txt
  /junk/                   a folder page of broken anchors and invalid UTF-8, one good link
  /crlf/                   a folder page whose link targets hold CR LF, a NUL and a tab, then ok.txt
  /oldtime/<name>          200 with Content-Length and a Last-Modified in 1601
  /crossdir/               302 to http://127.0.0.1:<port2>/authdir/
  /authdir/                a folder page linking a.zip and b.zip; each file's body is the
                           Authorization header received (or "none")
  /folders/                a folder page linking sub.zip, a folder that answers with a
                           redirect to sub.zip/, and f.zip
  /escaped/                a folder page linking one file as a.zip, %61.zip and a%2Ezip
  /typed/<type>/           a folder page linking a.zip, sent with that Content-Type
                           ("_" for "/", "none" for no Content-Type at all)
"""

import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOG_LOCK = threading.Lock()
PORTS = [0, 0]
BODY = b"content of the scripted file\n"
LAST_MODIFIED = "Sat, 03 Feb 2001 04:05:06 GMT"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        auth = self.headers.get("Authorization", "none")
        with LOG_LOCK:
            LOG.append(f"{self.command} {self.server.server_address[1]} {self.path} {auth}")

    def send(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def route(self):
        if self.path == "/__log":
            with LOG_LOCK:
                body = "".join(line + "\n" for line in LOG).encode()
            return self.send(200, body)
        self.record()
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        name = parts[-1]
        if kind == "file":
            return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
        if kind == "head405":
            if self.command == "HEAD":
                return self.send(405, b"", [("Allow", "GET")])
            return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
        if kind == "bare":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(BODY)
            return
        if kind == "lenonly":
            return self.send(200, BODY)
        if kind == "redirect":
            n = int(parts[2])
            if n == 0:
                return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
            return self.send(302, b"moved", [("Location", f"/redirect/{n - 1}/{name}")])
        if kind == "cross":
            return self.send(302, b"", [("Location", f"http://127.0.0.1:{PORTS[1]}/auth/{name}")])
        if kind == "same":
            return self.send(302, b"", [("Location", f"/auth/{name}")])
        if kind == "nolocation":
            return self.send(302, b"lost")
        if kind == "gone":
            return self.send(302, b"", [("Location", f"/status/410/{name}")])
        if kind == "agent":
            return self.send(200, self.headers.get("User-Agent", "none").encode())
        if kind == "auth":
            return self.send(200, self.headers.get("Authorization", "none").encode())
        if kind == "short":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"0123456789")
                self.wfile.flush()
            return
        if kind == "status":
            return self.send(int(parts[2]), b"no such thing")
        if kind == "silent":
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                time.sleep(0.1)
            self.close_connection = True
            return
        if kind == "oldtime":
            return self.send(200, BODY, [("Last-Modified", "Mon, 01 Jan 1601 00:00:00 GMT")])
        if kind == "crossdir":
            return self.send(302, b"", [("Location", f"http://127.0.0.1:{PORTS[1]}/authdir/")])
        if kind == "authdir":
            if name:
                return self.send(200, self.headers.get("Authorization", "none").encode())
            page = b'<a href="a.zip">a.zip</a>\n<a href="b.zip">b.zip</a>\n'
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "folders":
            if len(parts) > 3:  # /folders/sub.zip/
                return self.send(200, b'<a href="inner.zip">inner.zip</a>', [("Content-Type", "text/html")])
            if name == "sub.zip":
                return self.send(301, b"", [("Location", "/folders/sub.zip/")])
            if name:
                return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
            page = b'<a href="sub.zip">sub.zip</a>\n<a href="f.zip">f.zip</a>\n'
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "escaped":
            if name:
                return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
            page = b'<a href="a.zip">a.zip</a>\n<a href="%61.zip">a.zip</a>\n<a href="a%2Ezip">a.zip</a>\n'
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "typed":
            if name:
                return self.send(200, BODY, [("Last-Modified", LAST_MODIFIED)])
            media = parts[2].replace("_", "/")
            headers = [] if media == "none" else [("Content-Type", media)]
            return self.send(200, b'<a href="a.zip">a.zip</a>\n', headers)
        if kind in ("mixed", "junk", "bigpage", "crlf") and name:
            if name == "missing.txt":
                return self.send(404, b"gone")
            return self.send(200, BODY)
        if kind == "bigpage":
            filler = b"<p>" + b"x" * 1020 + b"</p>\n"
            page = filler * (11 * 1024) + b'<a href="late.txt">late.txt</a>\n'
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "mixed":
            page = b'<a href="missing.txt">missing.txt</a>\n<a href="ok.txt">ok.txt</a>\n'
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "crlf":
            page = (b'<a href="forged\r\n12.00.00.000 DOWNLOADED a.txt">forged</a>\n'
                    b'<a href="victim%00.txt">victim</a>\n<a href="tab%09c.txt">tab</a>\n'
                    b'<a href="ok.txt">ok.txt</a>\n')
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "junk":
            # Not "\xff\xfe": that is UTF-16's byte-order mark, and the page would be UTF-16.
            page = (b"\xff\xfd<a href=\"\">\xc3(</a><a href=\">x.txt</a><A HREF=\"y\">\xe2\x82</a>"
                    b"<a href=\"\x80\">x.txt</a><a href=\"good\xc3\xa4.txt\">  good\xc3\xa4.txt </a>"
                    b"<a href=\"z.txt\">z.tx")
            return self.send(200, page, [("Content-Type", "text/html")])
        if kind == "":
            return self.send(200, b"<html></html>")
        return self.send(404, b"unknown")


def main():
    servers = [ThreadingHTTPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
    for i, server in enumerate(servers):
        server.daemon_threads = True
        PORTS[i] = server.server_address[1]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(f"{PORTS[0]} {PORTS[1]}\n")
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
