"""Command line of the emulated service."""

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

from .server import App, RequestLog, TCPServer, UnixServer
from .store import DEFAULT_CONFIG, Store, make_private_dir


def make_test_tls(folder, host):
    """A throw-away CA and a server certificate for host, made with openssl.

    Returns (ca file, certificate file, key file)."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
        "-subj", "/CN=devservice test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=%s" % host)
    with open(ext, "w") as fh:
        fh.write("basicConstraints=CA:FALSE\n"
                 "subjectAltName=IP:127.0.0.1,DNS:localhost%s\n"
                 % ("" if host in ("127.0.0.1", "localhost") else
                    (",IP:%s" % host if host.replace(".", "").isdigit() else ",DNS:%s" % host)))
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "30", "-extfile", ext)
    return ca, cert, key


def parse_args(argv):
    p = argparse.ArgumentParser(prog="python3 -m tools.devservice",
                                description="Local emulated personal-cloud service.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on")
    p.add_argument("--public-host", help="host written into URLs (default: --host)")
    p.add_argument("--port", type=int, default=0, help="API port (0: ephemeral)")
    p.add_argument("--state", metavar="DIR",
                   help="keep state, contents and the request log in DIR "
                        "(default: in memory)")
    p.add_argument("--config", metavar="FILE", help="JSON configuration (users, devices, "
                   "services, albums, upgrade, agent, partner)")
    p.add_argument("--password", help="password of the first configured user")
    p.add_argument("--log", metavar="FILE", help="append the request log to FILE "
                   "as JSON lines (default with --state: DIR/requests.jsonl)")
    p.add_argument("--tls-port", type=int, help="also serve TLS on this port (0: ephemeral)")
    p.add_argument("--tls-cert", metavar="FILE", help="server certificate (PEM)")
    p.add_argument("--tls-key", metavar="FILE", help="server key (PEM)")
    p.add_argument("--tls-auto", action="store_true",
                   help="make a test CA and server certificate with openssl")
    p.add_argument("--agent-socket", metavar="PATH",
                   help="serve the drive-control agent on this local socket "
                        "(the drive calls /tmp/xqxzvagent)")
    p.add_argument("--head-timeout", type=float, metavar="SECONDS",
                   help="time a client has to send a request head (default 30)")
    p.add_argument("--max-connections", type=int, metavar="N",
                   help="connections served at once per listener (default 128)")
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    config = json.loads(json.dumps(DEFAULT_CONFIG))
    if args.config:
        with open(args.config) as fh:
            config.update(json.load(fh))
    if args.password:
        config["users"][0]["password"] = args.password
    store = Store(config, args.state)
    log_path = args.log or (os.path.join(args.state, "requests.jsonl") if args.state else None)
    app = App(store, RequestLog(log_path), args.public_host or args.host)

    limits = {"max_connections": args.max_connections, "head_seconds": args.head_timeout}
    main_srv = TCPServer((args.host, args.port), app, "main", verbose=args.verbose, **limits)
    servers = [main_srv]
    tls_srv = None
    cafile = None
    throwaway = None  # a folder of ours for the certificates, removed at the end
    want_tls = args.tls_auto or args.tls_cert or args.tls_port is not None
    if want_tls:
        cert, key = args.tls_cert, args.tls_key
        if not cert:
            if args.state:
                folder = os.path.join(args.state, "tls")
            else:
                folder = throwaway = tempfile.mkdtemp(prefix="devservice-tls-")
            make_private_dir(folder)
            cafile, cert, key = make_test_tls(folder, app.public_host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        tls_srv = TCPServer((args.host, args.tls_port or 0), app, "tls", ctx,
                            verbose=args.verbose, **limits)
        servers.append(tls_srv)
    agent_srv = None
    if args.agent_socket:
        agent_srv = UnixServer(args.agent_socket, app, verbose=args.verbose, **limits)
        servers.append(agent_srv)

    done = threading.Event()

    def stop(signum, frame):
        done.set()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # shutdown() waits for the serving loop's next look at its flag, up to
    # one poll interval per listener (0.5 s by default); tests start and stop
    # a service per fixture and would pay that at every stop.
    for srv in servers:
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    app.set_urls(main_srv.server_address[1],
                 tls_srv.server_address[1] if tls_srv else None)
    user = config["users"][0]
    lines = [app.urls["api"]]
    if tls_srv:
        lines.append("secure=%s" % app.urls["secure"])
    if cafile:
        lines.append("cafile=%s" % cafile)
    if agent_srv:
        lines.append("agent=%s" % args.agent_socket)
    lines.append("control=%s" % app.urls["control"])
    lines.append("email=%s" % user["email"])
    lines.append("password=%s" % user["password"])
    first = [t for t, u in store.initial_tokens.items() if u == user["userid"]]
    lines.append("valtoken=%s" % (first[0] if first else ""))
    lines.append("ready")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()

    done.wait()
    app.stop.set()
    for s in servers:
        s.shutdown()
        s.server_close()
    if args.agent_socket and os.path.exists(args.agent_socket):
        os.unlink(args.agent_socket)
    # It holds the CA's private key, which no later run trusts or needs.
    if throwaway:
        def left(_func, path, exc):
            print("devservice: cannot remove %s: %s" % (path, exc[1]), file=sys.stderr)
        shutil.rmtree(throwaway, onerror=left)
    return 0
