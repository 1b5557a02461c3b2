#!/usr/bin/env python3
"""Local servers for the HTTP transport's contract tests, the same for the Linux program and for the
Windows program under Wine:

    serve.py [--trust-ca] WORKDIR -- COMMAND...

Makes a throwaway PKI in WORKDIR, starts HTTP and HTTPS servers, a server that stalls every
connection, an HTTP proxy (also with Basic credentials), a SOCKS5 proxy and HTTPS proxies on loopback,
writes what the tests need to know to WORKDIR/facts ("name value" lines), runs COMMAND with
TALVORN_CONTRACT_FACTS naming that file, stops everything and exits with COMMAND's status.

As root it first moves into a private network and mount namespace: the ports and addresses are its
own, nothing reaches the host's network, and --trust-ca puts the test CA over the system's CA bundle
for COMMAND alone. That makes it a trusted root of the Linux program and of a Windows program under
Wine, whose root store is filled from that bundle (run it with `scripts/wine-run`, whose Wine server of
its own, whose namespaces its programs get, starts inside these).

Each proxy leaves for the servers from its own loopback address, and /peer answers with the address
a request came from, so a test sees which way its request went.
"""
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

PROXY_USER, PROXY_PASSWORD = "tester", "s3cret-pass"
VIA_HTTP, VIA_SOCKS, VIA_AUTH = "127.0.0.3", "127.0.0.2", "127.0.0.4"
NAMES = "DNS:srv.invalid,IP:127.0.0.1"


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


from ecsig import full_length_signature  # noqa: E402 (beside this script)


class Pki:
    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        for ca in ("ca", "ca2"):
            self.key(ca)
            # Valid since long before the expired server certificate, as real roots are.
            for _ in range(20):
                run("faketime", "2019-01-01 00:00:00", "openssl", "req", "-x509", "-new", "-key", self.p(ca + ".key"),
                    "-out", self.p(ca + ".pem"), "-days", "7300", "-subj", "/CN=Throwaway " + ca,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
                if full_length_signature(self.p(ca + ".pem")):
                    break

    def p(self, name):
        return os.path.join(self.dir, name)

    def key(self, k):
        if not os.path.exists(self.p(k + ".key")):
            run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", self.p(k + ".key"))

    def issue(self, name, key, names, ca="ca", since=None, days=3650, is_ca=False):
        self.key(key)
        ext = ("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" if is_ca else
               "subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % names)
        with open(self.p(name + ".ext"), "w") as f:
            f.write("[v3]\n" + ext)
        run("openssl", "req", "-new", "-key", self.p(key + ".key"), "-subj", "/CN=" + name, "-out", self.p(name + ".csr"))
        clock = ["faketime", since] if since else []
        signer = (["-signkey", self.p(key + ".key")] if ca is None else
                  ["-CA", self.p(ca + ".pem"), "-CAkey", self.p(ca + ".key"), "-set_serial", str(abs(hash(name)) >> 2)])
        # Wine's certificate check refuses an ECDSA signature whose r or s is shorter than the curve's
        # 32 bytes (about one signature in 128): such a certificate is signed again.
        for _ in range(20):
            run(*clock, "openssl", "x509", "-req", "-in", self.p(name + ".csr"), *signer, "-days", str(days),
                "-extfile", self.p(name + ".ext"), "-extensions", "v3", "-out", self.p(name + ".pem"))
            if full_length_signature(self.p(name + ".pem")):
                break
        return self.p(name + ".pem"), self.p(key + ".key")

    def pin(self, key):
        pub = subprocess.run(["openssl", "pkey", "-in", self.p(key + ".key"), "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=pub, check=True,
                                capture_output=True).stdout
        return subprocess.run(["openssl", "base64", "-A"], input=digest, check=True,
                              capture_output=True).stdout.decode().strip()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/ok":
            self.answer(200, b"ok")
        elif path == "/peer":
            self.answer(200, self.client_address[0].encode())
        elif path == "/big":
            self.answer(200, b"x" * 300000)
        elif path == "/loop":
            self.answer(307, b"", [("Location", "/loop")])
        elif path.startswith("/hop/") and path[5:].isdigit():
            n = int(path[5:])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                # Alternately absolute and relative, so both ways of pointing onward are followed.
                scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
                to = "%s://%s/hop/%d" % (scheme, self.headers["Host"], n - 1) if n % 2 else str(n - 1)
                self.answer(302, b"moved", [("Location", to)])
        else:
            self.answer(404, b"gone")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls=None):
        self.tls = tls
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def handle_error(self, request, client_address):
        pass  # clients that give up or refuse the certificate are what the tests are about

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so one stalled client holds up no other.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)


def tls(cert, key, sni=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if sni:
        name, other = sni

        def choose(sock, server_name, _):
            if server_name == name:
                sock.context = other
        ctx.sni_callback = choose
    return ctx


class Staller:
    """Accepts every connection, reads what comes and never answers: a silent HTTP server, and a TLS
    server whose handshake never completes."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.drain, args=(conn,), daemon=True).start()

    @staticmethod
    def drain(conn):
        while conn.recv(4096):
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


def isolate(argv):
    """Re-runs this script in a private network and mount namespace with its loopback up."""
    if os.environ.get("TALVORN_CONTRACT_ISOLATED"):
        run("ip", "link", "set", "lo", "up")
        return
    os.environ["TALVORN_CONTRACT_ISOLATED"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__)] + argv)


def main(argv):
    trust = "--trust-ca" in argv
    args = [a for a in argv if a != "--trust-ca"]
    if "--" not in args or args.index("--") != 1:
        sys.exit(__doc__)
    workdir, command = args[0], args[2:]
    if os.geteuid() == 0:
        isolate(argv)
    elif trust:
        sys.exit("serve.py: --trust-ca needs root (a private mount namespace)")

    shutil.rmtree(workdir, ignore_errors=True)
    pki = Pki(workdir)
    facts = {}
    servers = {
        "valid": tls(*pki.issue("valid", "k1", NAMES)),
        "expired": tls(*pki.issue("expired", "k1", NAMES, since="2020-01-01 00:00:00", days=30)),
        "expired_k2": tls(*pki.issue("expired-k2", "k2", NAMES, since="2020-01-01 00:00:00", days=30)),
        "wrong_name": tls(*pki.issue("wrong", "k1", "DNS:wrong.invalid")),
        "unknown_ca": tls(*pki.issue("unknown", "k1", NAMES, ca="ca2")),
        "self_signed": tls(*pki.issue("selfsigned", "k1", NAMES, ca=None)),
    }
    pki.issue("inter", "inter", "", is_ca=True)
    leaf, key = pki.issue("viainter", "k1", NAMES, ca="inter")
    with open(pki.p("viainter-chain.pem"), "w") as out:
        out.write(open(leaf).read() + open(pki.p("inter.pem")).read())
    servers["with_intermediate"] = tls(pki.p("viainter-chain.pem"), key)
    servers["missing_intermediate"] = tls(leaf, key)
    # Picks its certificate by the name the client asks for: only a client that sends the server name
    # gets the one valid for it.
    servers["sni"] = tls(*pki.issue("default", "k2", "DNS:default.invalid"),
                         sni=("srv.invalid", tls(*pki.issue("sni", "k1", "DNS:srv.invalid"))))
    running = [Server()]
    facts["http"] = running[0].port
    for name, ctx in servers.items():
        running.append(Server(ctx))
        facts["https_" + name] = running[-1].port
    staller = Staller()
    facts["stall"] = staller.port

    children = []

    def child(*cmd):
        children.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def tinyproxy(name, via, extra=""):
        port = free_port()
        conf = pki.p(name + ".conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nBind %s\nTimeout 30\nMaxClients 40\nAllow 127.0.0.1\n"
                    "LogLevel Critical\nDisableViaHeader Yes\n%s" % (port, via, extra))
        child("tinyproxy", "-d", "-c", conf)
        return port

    facts["proxy_http"] = tinyproxy("tinyproxy", VIA_HTTP)
    facts["proxy_auth"] = tinyproxy("tinyproxy-auth", VIA_AUTH, "BasicAuth %s %s\n" % (PROXY_USER, PROXY_PASSWORD))
    facts["proxy_socks"] = free_port()
    child("microsocks", "-i", "127.0.0.1", "-p", str(facts["proxy_socks"]), "-b", VIA_SOCKS)
    # HTTPS proxies: TLS in front of the HTTP proxy, one with a certificate for its address, one without.
    for name, names in (("proxy_https", "IP:127.0.0.1"), ("proxy_https_wrong_name", "DNS:wrong.invalid")):
        cert, key = pki.issue(name, "kproxy", names)
        facts[name] = free_port()
        child("socat", "OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,cert=%s,key=%s,verify=0"
              % (facts[name], cert, key), "TCP:127.0.0.1:%d" % facts["proxy_http"])
    facts["closed"] = free_port()  # nothing listens there

    for name in ("k1", "k2"):
        facts["pin_" + name] = pki.pin(name)
    # The certificates themselves (DER), for the tests that verify them directly.
    for name in ("valid", "expired", "viainter", "inter", "wrong", "unknown"):
        run("openssl", "x509", "-in", pki.p(name + ".pem"), "-outform", "DER", "-out", pki.p(name + ".der"))
        facts["der_" + name] = pki.p(name + ".der")
        end = subprocess.run(["openssl", "x509", "-in", pki.p(name + ".pem"), "-enddate", "-noout"], check=True,
                             capture_output=True).stdout.decode().strip().split("=", 1)[1]
        facts["end_" + name] = subprocess.run(["date", "-u", "-d", end, "+%s"], check=True,
                                              capture_output=True).stdout.decode().strip()
    facts["proxy_user"], facts["proxy_password"] = PROXY_USER, PROXY_PASSWORD
    facts["via_http"], facts["via_socks"], facts["via_auth"] = VIA_HTTP, VIA_SOCKS, VIA_AUTH
    with open(pki.p("facts"), "w") as f:
        for name, value in facts.items():
            f.write("%s %s\n" % (name, value))

    try:
        for name, value in facts.items():
            if name.startswith("proxy_") and name not in ("proxy_user", "proxy_password"):
                wait_for(value)
        if trust:
            run("mount", "--bind", pki.p("ca.pem"), "/etc/ssl/certs/ca-certificates.crt")
        env = dict(os.environ, TALVORN_CONTRACT_FACTS=pki.p("facts"))
        return subprocess.run(command, env=env).returncode
    finally:
        for c in children:
            c.terminate()
        for c in children:
            c.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
