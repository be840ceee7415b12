#!/usr/bin/python3
"""A hostile peer for the stall tests, on 127.0.0.1 only: an FTP and an HTTP server that keep
a transfer alive with a trickle of one byte every <interval> seconds.

  trickle_peer.py <port file> <interval> <greeting> <name>...

Both servers listen on ports the system picks; "<ftp port> <http port>" is written to
<port file> once they listen.

FTP (passive only; anonymous or any login; folder listings in the Unix layout):
  the greeting    trickles ("220 " and a "." per interval, never ending) when <greeting> is
                  "trickle", else "220 ready"
  LIST            the root folder lists the <name>s; after "CWD stall" the listing trickles
  RETR stall*     the data trickles; when the client drops the data connection the control
                  connection says "426" at once, so that the client can go on with the next
                  file
  RETR slowreply* the data comes whole, then the closing reply trickles
  RETR other      "content of <name>" and a line feed
  MDTM            213 20240101000000

HTTP (every answer closes its connection):
  /stall*         headers at once, then the body trickles
  /slowhead*      the status line trickles (HEAD and GET)
  other           "content of <name>" and a line feed
"""

import select
import socket
import sys
import threading
import time

INTERVAL = 1.0
NAMES = []
TRICKLE_GREETING = False


def content(name):
    return ("content of %s\n" % name).encode()


def trickle(sock, first=b"", byte=b".", peer=None):
    """Sends `first` a byte at a time, then `byte` for ever, one per interval; returns once
    the client closes `sock` (or, given, `peer`)."""
    pending = list(first)
    watched = [sock] if peer is None else [sock, peer]
    while True:
        readable, _, _ = select.select(watched, [], [], INTERVAL)
        for s in readable:
            try:
                if not s.recv(4096):
                    return
            except OSError:
                return
        out = bytes([pending.pop(0)]) if pending else byte
        try:
            sock.sendall(out)
        except OSError:
            return


def listing_line(name, size):
    return ("-rw-r--r-- 1 ftp ftp %d Jan 01  2024 %s\r\n" % (size, name)).encode()


def size_of(name):
    return 100000 if name.startswith("stall") else len(content(name))


class FtpSession:
    def __init__(self, conn):
        self.conn = conn
        self.file = conn.makefile("rb")
        self.passive = None
        self.cwd = ""

    def reply(self, text):
        self.conn.sendall((text + "\r\n").encode())

    def data(self):
        listener, self.passive = self.passive, None
        if listener is None:
            return None
        listener.settimeout(60)
        try:
            sock, _ = listener.accept()
        finally:
            listener.close()
        return sock

    def run(self):
        if TRICKLE_GREETING:
            trickle(self.conn, b"220 ")
            return
        self.reply("220 ready")
        for raw in self.file:
            line = raw.decode(errors="replace").rstrip("\r\n")
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if verb == "USER":
                self.reply("331 password please")
            elif verb == "PASS":
                self.reply("230 logged in")
            elif verb == "TYPE":
                self.reply("200 binary")
            elif verb == "CWD":
                self.cwd = arg
                self.reply("250 done")
            elif verb == "PASV":
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                self.passive = listener
                port = listener.getsockname()[1]
                self.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            elif verb == "MDTM":
                self.reply("213 20240101000000")
            elif verb == "LIST":
                sock = self.data()
                self.reply("150 listing")
                if self.cwd == "stall":
                    trickle(sock, b"", b"-", self.conn)
                    sock.close()
                    self.reply("426 listing aborted")
                    continue
                sock.sendall(b"".join(listing_line(n, size_of(n)) for n in NAMES))
                sock.close()
                self.reply("226 listed")
            elif verb == "RETR":
                sock = self.data()
                self.reply("150 sending")
                if arg.startswith("stall"):
                    trickle(sock, b"", b"x", self.conn)
                    sock.close()
                    self.reply("426 transfer aborted")
                    continue
                sock.sendall(content(arg))
                sock.close()
                if arg.startswith("slowreply"):
                    trickle(self.conn, b"226 ")
                    return
                self.reply("226 sent")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 not here")


def serve_ftp(conn):
    with conn:
        try:
            FtpSession(conn).run()
        except OSError:
            pass


def serve_http(conn):
    with conn:
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            method, path = request.split(b" ")[:2]
            name = path.decode().lstrip("/")
            if name.startswith("slowhead"):
                trickle(conn, b"HTTP/1.1 200 OK\r\nX-Slow: ", b"x")
                return
            body = b"" if name.startswith("stall") else content(name)
            length = size_of(name)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length)
            if method == b"HEAD":
                return
            if name.startswith("stall"):
                trickle(conn, b"", b"x")
                return
            conn.sendall(body)
        except OSError:
            pass


def listen(handler):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def main():
    global INTERVAL, NAMES, TRICKLE_GREETING
    port_file = sys.argv[1]
    INTERVAL = float(sys.argv[2])
    TRICKLE_GREETING = sys.argv[3] == "trickle"
    NAMES = sys.argv[4:]
    ftp_port = listen(serve_ftp)
    http_port = listen(serve_http)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d %d" % (ftp_port, http_port))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
