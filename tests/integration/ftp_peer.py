#!/usr/bin/python3
"""Test peers for the FTP integration tests, on loopback only.

  ftp_peer.py pki <folder>
      writes a test CA (ca.pem) and server certificates signed by it: good.pem (localhost,
      127.0.0.1, ::1), expired.pem (localhost, expired yesterday) and wrongname.pem
      (other.example), each with its key (good.key, ...).

  ftp_peer.py serve <behaviour> <root> <port file> [<cert> <key>]
      a scripted FTP server (pyftpdlib) on 127.0.0.1 and a free port, written to <port file>
      once it listens. Users: anonymous, and bob with the password "right", both in <root>.
      Behaviours:
        plain     an ordinary server
        silent    accepts connections and never sends its greeting
        nomdtm    MDTM is refused with 500 (Unix-layout listings)
        dos       MDTM refused, LIST in the DOS layout (from the files of <root>), with an
                  unreadable line and names that would leave the folder
        slow      RETR is throttled to 64 KiB/s, so a test can cut it midway
        huge      LIST sends an endless listing (stopped at 80 MiB)
        tls       explicit TLS ("AUTH TLS") with <cert> and <key>
        hostile   LIST (Unix layout) of a.zip beside names holding NUL, CR, a tab and
                  ESC; MDTM answers 99991231235959 for every file
        unreadable  LIST of one long unreadable line, 4 MiB of short ones, then a.zip
        record    an ordinary server that appends every command line it receives (USER and
                  PASS included) to <port file>.commands
"""

import datetime
import os
import sys


def pki(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.utcnow()

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def write(stem, key, cert):
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        with open(os.path.join(folder, stem + ".pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("qmr test CA")).issuer_name(name("qmr test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    write("ca", ca_key, ca)

    def leaf(stem, cn, sans, not_before, not_after):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(not_before).not_valid_after(not_after)
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .sign(ca_key, hashes.SHA256()))
        write(stem, key, cert)

    day = datetime.timedelta(days=1)
    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1"))]
    leaf("good", "localhost", local, now - day, now + 30 * day)
    leaf("expired", "localhost", local, now - 10 * day, now - day)
    leaf("wrongname", "other.example", [x509.DNSName("other.example")], now - day, now + 30 * day)


def serve(behaviour, root, port_file, cert=None, key=None):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user("bob", "right", root, perm="elr")
    authorizer.add_anonymous(root)

    base = TLS_FTPHandler if behaviour == "tls" else FTPHandler

    class Handler(base):
        pass

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False

    if behaviour == "tls":
        Handler.certfile = cert
        Handler.keyfile = key

    if behaviour == "silent":
        def handle(self):
            self.on_connect()
        Handler.handle = handle

    if behaviour in ("nomdtm", "dos"):
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "MDTM"}

    def push_lines(self, chunks):
        from pyftpdlib.handlers import BufferedIteratorProducer
        self.push_dtp_data(BufferedIteratorProducer(iter(chunks)), isproducer=True, cmd="LIST")

    if behaviour == "dos":
        def ftp_LIST(self, path):
            lines = ["this line is no listing"]
            for entry in sorted(os.listdir(root)):
                full = os.path.join(root, entry)
                if os.path.isdir(full):
                    lines.append("01-02-24  09:00AM       <DIR>          " + entry)
                else:
                    lines.append("01-02-24  10:30AM       %14d %s" % (os.path.getsize(full), entry))
            for bad in ("..\\x.txt", "sub/x.txt", "c:x.txt"):
                lines.append("01-02-24  10:30AM                    5 " + bad)
            push_lines(self, [("\r\n".join(lines) + "\r\n").encode()])
        Handler.ftp_LIST = ftp_LIST

    if behaviour == "huge":
        def ftp_LIST(self, path):
            line = b"-rw-r--r-- 1 ftp ftp 1 Mar 27 14:15 " + b"x" * 200 + b"\r\n"
            chunk = line * 4096
            push_lines(self, (chunk for _ in range(80 * 1024 * 1024 // len(chunk))))
        Handler.ftp_LIST = ftp_LIST

    if behaviour == "hostile":
        def ftp_LIST(self, path):
            names = [b"victim.txt\x00.zip", b"forged\r12:00:00.000 DOWNLOADED x.zip", b"tab\tname.zip",
                     b"esc\x1b[2J.zip", b"a.zip"]
            lines = b"".join(b"-rw-r--r-- 1 ftp ftp 10 Mar 27 14:15 " + n + b"\r\n" for n in names)
            push_lines(self, [lines])
        Handler.ftp_LIST = ftp_LIST

        def ftp_MDTM(self, path):
            self.respond("213 99991231235959")
        Handler.ftp_MDTM = ftp_MDTM

    if behaviour == "unreadable":
        def ftp_LIST(self, path):
            line = b"x\r\n"
            chunk = line * 4096
            count = 4 * 1024 * 1024 // len(chunk)
            tail = b"-rw-r--r-- 1 ftp ftp 10 Mar 27 14:15 a.zip\r\n"
            long = b"y " * 50000 + b"\r\n"  # one line of 100,000 bytes and 50,000 tokens
            push_lines(self, [long] + [chunk for _ in range(count)] + [tail])
        Handler.ftp_LIST = ftp_LIST

    if behaviour == "record":
        def pre_process_command(self, line, cmd, arg):
            with open(port_file + ".commands", "a") as f:
                f.write(line + "\n")
            return FTPHandler.pre_process_command(self, line, cmd, arg)
        Handler.pre_process_command = pre_process_command

    if behaviour == "slow":
        dtp = ThrottledDTPHandler
        dtp.read_limit = 64 * 1024
        dtp.write_limit = 64 * 1024
        Handler.dtp_handler = dtp

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    import logging
    logging.basicConfig(level=logging.CRITICAL)
    if sys.argv[1] == "pki":
        pki(sys.argv[2])
    else:
        serve(*sys.argv[2:])
