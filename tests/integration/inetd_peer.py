#!/usr/bin/python3
"""A one-line inetd for servers that talk on their standard input and output (micro-httpd):
listens on 127.0.0.1 PORT and runs PROGRAM ARGS... for each connection, the connection as
its standard input and output.

    inetd_peer.py PORT PROGRAM [ARGS...]
"""
import os
import signal
import socket
import subprocess
import sys


def main():
    port, argv = int(sys.argv[1]), sys.argv[2:]
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # no zombies: nobody waits for the children
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        subprocess.Popen(argv, stdin=conn.fileno(), stdout=conn.fileno(), close_fds=True)
        conn.close()


if __name__ == "__main__":
    main()
