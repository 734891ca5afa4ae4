"""HTTP front of the emulated personal-cloud service.

Listeners: the plain API listener (RPC, files, partner sign-in and the
/_control endpoint for tests), an optional TLS listener with the same
routes minus /_control, and an optional local socket for the drive-control
agent.  Every request is appended to the request log.
"""

import collections
import hashlib
import http.server
import io
import json
import os
import re
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

from . import pktm
from . import xmlrpc
from .store import ERROR_TEXTS, MAX_GAP, Fault, STREAMS, open_private_append
from .xmlrpc import XList

MAX_RPC_BODY = 16 * 1024 * 1024
MAX_FILE_BODY = 1024 * 1024 * 1024
RPC_PATHS = ("/svc/api", "/svc/xconnect")
FILES_PREFIX = "/svc/files/"
PARTNER_PATH = "/TarkoCloud/LogIn"
AGENT_PATH = "/svc/zvactrl"
GO_PREFIX = "/svc/go/"
# Entries of the request log kept in memory; older ones are only in the file.
LOG_MEMORY = 10000
# A request head (request line and headers) must arrive within this time,
# however slowly its bytes trickle in.
HEAD_SECONDS = 30
# Connections served at once; more are closed at once.
MAX_CONNECTIONS = 128
# Chunk sizes are hexadecimal digits only (no sign, prefix or separator).
CHUNK_SIZE = re.compile(rb"[0-9A-Fa-f]{1,15}")


class Dropped(Exception):
    """The connection was cut on purpose (fault injection) or by the peer."""


class StoredRange:
    """Bytes [start, stop) of a stored stream, read from the store a piece at
    a time while they are sent: a range of a large file is never built whole
    in memory, and its first byte leaves before its last is read, as a
    server streaming from its disk answers.  Slicing narrows the range."""

    PIECE = 1 << 20

    def __init__(self, store, fileid, stream, start, stop):
        self.store, self.fileid, self.stream = store, fileid, stream
        self.start, self.stop = start, max(start, stop)

    def __len__(self):
        return self.stop - self.start

    def __getitem__(self, key):
        first, last, _ = key.indices(len(self))
        return StoredRange(self.store, self.fileid, self.stream,
                           self.start + first, self.start + max(first, last))

    def pieces(self):
        at = self.start
        while at < self.stop:
            data = self.store.read_content(self.fileid, self.stream, at,
                                           min(self.stop, at + self.PIECE))
            if not data:
                # The content shrank under the answer: its promised length
                # can no longer be met, so the connection is cut.
                raise Dropped("content shrank while sent")
            yield data
            at += len(data)


class RequestLog:
    """The last LOG_MEMORY entries in memory; every entry in the file."""

    def __init__(self, path=None, memory=LOG_MEMORY):
        self.lock = threading.Lock()
        self.entries = collections.deque(maxlen=memory)
        self.seq = 0
        self.path = path

    def add(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.entries.append(entry)
            if self.path:
                with open_private_append(self.path) as fh:
                    fh.write(json.dumps(entry) + "\n")

    def query(self, since=0, kind=None, method=None):
        with self.lock:
            return [e for e in self.entries if e["seq"] > since
                    and (kind is None or e.get("kind") == kind)
                    and (method is None or e.get("method") == method)]

    def clear(self):
        with self.lock:
            self.entries.clear()


class FaultRules:
    """Injected faults, matched by RPC method or by transfer verb and path."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 0

    def add(self, rule):
        if not isinstance(rule, dict) or not ("method" in rule or "transfer" in rule):
            raise ValueError("a fault needs \"method\" or \"transfer\"")
        rule = dict(rule)
        if "action" not in rule:
            rule["action"] = "fault" if "code" in rule else "status"
        if rule["action"] not in ("fault", "status", "drop", "close", "stall",
                                  "trickle", "no100", "rewrite", "reply"):
            raise ValueError("unknown action %r" % rule["action"])
        if rule["action"] == "fault" and "code" not in rule:
            raise ValueError("a fault action needs \"code\"")
        if rule["action"] == "status" and "status" not in rule:
            raise ValueError("a status action needs \"status\"")
        rule.setdefault("times", 1)
        with self.lock:
            self.next_id += 1
            rule["id"] = self.next_id
            self.rules.append(rule)
            return dict(rule)

    def take(self, method=None, verb=None, path="", args=None, actions=None):
        """The first live rule that matches, used up once; actions limits it
        to the actions the caller can carry out, so it spends no other."""
        with self.lock:
            for rule in self.rules:
                if actions is not None and rule["action"] not in actions:
                    continue
                if method is not None:
                    if rule.get("method") not in (method, "*"):
                        continue
                    want = rule.get("args") or {}
                    if any((args or {}).get(k) != v for k, v in want.items()):
                        continue
                else:
                    if "transfer" not in rule or rule["transfer"] not in (verb, "*"):
                        continue
                    if rule.get("path", "") not in path:
                        continue
                if rule["times"] == 0:
                    continue
                if rule["times"] > 0:
                    rule["times"] -= 1
                return dict(rule)
            return None

    def list(self):
        with self.lock:
            return [dict(r) for r in self.rules if r["times"] != 0]

    def clear(self):
        with self.lock:
            self.rules = []


class App:
    def __init__(self, store, log, public_host="127.0.0.1"):
        self.store = store
        self.log = log
        self.faults = FaultRules()
        self.public_host = public_host
        self.stop = threading.Event()
        self.urls = {}

    def set_urls(self, port, tls_port=None):
        base = "http://%s:%d" % (self.public_host, port)
        self.urls = {"api": base + "/svc/api", "xconnect": base + "/svc/xconnect",
                     "files": base + "/svc/files", "control": base + "/_control",
                     "partner": base + PARTNER_PATH}
        if tls_port:
            sbase = "https://%s:%d" % (self.public_host, tls_port)
            self.urls["secure"] = sbase + "/svc/api"
            self.urls["secure_xconnect"] = sbase + "/svc/xconnect"
        self.store.api_url = self.urls["api"]
        self.store.files_url = self.urls["files"]


def _args_dict(args):
    """First value of each text argument; maps and lists never stand in
    for a text argument."""
    out = {}
    for k, v in args:
        if isinstance(v, str):
            out.setdefault(k, v)
    return out


def _mask(args):
    return [[k, "XXXXXXXXXXXX" if k.lower() in ("password", "userpassword") else v]
            for k, v in args]


def _rewrite_args(args, changes):
    """A scripted peer: the named arguments take the given texts."""
    args = [[k, changes[k] if k in changes and isinstance(v, str) else v]
            for k, v in args]
    have = {k for k, _ in args}
    return args + [[k, v] for k, v in changes.items() if k not in have]


def _rewrite_result(result, changes):
    """A scripted peer: reply entries replaced, or left out when null."""
    result = dict(result)
    for k, v in changes.items():
        if v is None:
            result.pop(k, None)
        else:
            result[k] = v
    return result


def _plain(value):
    """Reply values for the request log and /_control as JSON."""
    if isinstance(value, XList):
        return [_plain(v) for v in value.items]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [[k, _plain(v)] for k, v in value]
    return value


# -- RPC methods -------------------------------------------------------------

class Call:
    def __init__(self, app, handler, args):
        self.app = app
        self.store = app.store
        self.handler = handler
        self.ordered = args
        self.args = _args_dict(args)
        self._user = None

    def need(self, *names):
        for name in names:
            if name not in self.args:
                raise Fault(600, "%s required" % name)

    def user(self):
        if self._user is None:
            token = self.args.get("valtoken")
            if token is None:
                token = self.handler.header_token()
            self._user = self.store.check_token(token)
        return self._user

    def service(self):
        self.need("deviceid", "serviceid")
        return self.store.service(self.user(), self.args["deviceid"],
                                  self.args["serviceid"])


def m_loginUser(c):
    c.need("email", "password")
    token, user = c.store.login(c.args["email"], c.args["password"])
    return {"valtoken": token, "user": c.store.user_map(user)}


def m_getUser(c):
    return {"valtoken": c.args.get("valtoken") or c.handler.header_token(),
            "user": c.store.user_map(c.user())}


def m_getOwnerAuth(c):
    return {"valtoken": c.store.owner_token()}


def m_getDevice(c):
    c.need("deviceid")
    dev = c.store.device(c.user(), c.args["deviceid"])
    return {"device": {"deviceid": dev["deviceid"], "name": dev["name"],
                       "online": dev["online"]}}


def m_listServices(c):
    svcs = c.store.user_services(c.user())
    return {"services": XList("service", [c.store.service_map(s) for s in svcs])}


def m_getService(c):
    return {"service": c.store.service_map(c.service())}


def m_listAlbums(c):
    albums = c.store.albums_of(c.user(), c.args.get("shared", "0") == "1")
    return {"albums": XList("album", albums)}


def m_getFile(c):
    return {"file": c.store.get_file(c.service(), c.args)}


def m_listFiles(c):
    count, files = c.store.list_files(c.service(), c.args)
    return {"count": str(count), "files": XList("file", files)}


def m_createFile(c):
    svc = c.service()
    c.need("filename")
    return {"file": c.store.create_file(svc, c.args, c.ordered)}


def m_moveFile(c):
    svc = c.service()
    c.need("fileid", "parentid", "filename")
    return {"file": c.store.move_file(svc, c.args)}


def m_updateFile(c):
    svc = c.service()
    c.need("fileid")
    return {"file": c.store.update_file(svc, c.args)}


def m_removeFile(c):
    svc = c.service()
    c.need("fileid")
    c.store.remove_file(svc, c.args)
    return {}


def m_statFS(c):
    return c.store.stat_fs(c.service())


def m_checkUpgrade(c):
    url = c.store.upgrade_url(c.args.get("swversion", "0"))
    return {} if url is None else {"upgurl": url}


def m_generateGoURL(c):
    c.need("path")
    code = c.store.go_url(c.user(), c.args["path"])
    return {"gourl": "%s%s%s" % (c.app.urls["api"].rsplit("/svc/", 1)[0], GO_PREFIX, code)}


METHODS = {name[2:]: fn for name, fn in globals().items() if name.startswith("m_")}


def m_agent_getStatus(c):
    deviceid = c.store.agent.get("deviceid")
    return {} if not deviceid else {"deviceid": deviceid, "status": "running"}


AGENT_METHODS = {"getStatus": m_agent_getStatus}


# -- HTTP handler --------------------------------------------------------------

class _DeadlineReader(io.RawIOBase):
    """The connection's bytes; while handler.head_deadline is set, every
    read waits only for what is left of it."""

    def __init__(self, sock, handler):
        io.RawIOBase.__init__(self)
        self.sock = sock
        self.handler = handler

    def readable(self):
        return True

    def readinto(self, buf):
        deadline = self.handler.head_deadline
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("request head deadline")
            self.sock.settimeout(min(left, self.handler.timeout))
        try:
            return self.sock.recv_into(buf)
        finally:
            if deadline is not None:
                self.sock.settimeout(self.handler.timeout)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devservice/1.0"
    timeout = 120
    # Headers and body leave in two writes; with Nagle on, the body of every
    # small reply waits for the client's delayed ACK (about 40 ms).
    disable_nagle_algorithm = True

    # http.server answers "Expect: 100-continue" itself before the handler
    # runs; the files handler wants to refuse (or stay silent) first.
    def handle_expect_100(self):
        self.expect100 = True
        return True

    def log_message(self, fmt, *args):
        if getattr(self.server, "verbose", False):
            http.server.BaseHTTPRequestHandler.log_message(self, fmt, *args)

    @property
    def app(self):
        return self.server.app

    # -- plumbing --------------------------------------------------------

    def setup(self):
        http.server.BaseHTTPRequestHandler.setup(self)
        self.expect100 = False
        self.head_deadline = None
        self.rfile = io.BufferedReader(_DeadlineReader(self.connection, self))

    def parse_request(self):
        ok = http.server.BaseHTTPRequestHandler.parse_request(self)
        self.head_deadline = None
        return ok

    def _reset_request(self):
        self.head_deadline = time.monotonic() + getattr(self.server, "head_seconds",
                                                        HEAD_SECONDS)
        self.expect100 = False
        self.entry = None
        self.sent_continue = False

    def send_continue(self):
        if self.expect100 and not self.sent_continue:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
            self.sent_continue = True

    def body_pieces(self, limit):
        """Yields the request body piece by piece (length or chunked)."""
        self.send_continue()
        te = self.headers.get("Transfer-Encoding", "")
        if te.lower() == "chunked":
            total = 0
            while True:
                line = self.rfile.readline(1024)
                if not line.endswith(b"\n"):
                    raise Dropped("chunk size line cut")
                digits = line.split(b";")[0].strip()
                if not CHUNK_SIZE.fullmatch(digits):
                    raise ValueError("bad chunk size")
                size = int(digits, 16)
                if size == 0:
                    while True:
                        trailer = self.rfile.readline(8192)
                        if trailer in (b"\r\n", b"\n"):
                            return
                        if not trailer:
                            raise Dropped("trailer cut")
                total += size
                if total > limit:
                    raise OverflowError()
                left = size
                while left:
                    data = self.rfile.read1(min(left, 65536))
                    if not data:
                        raise Dropped("chunk cut")
                    left -= len(data)
                    yield data
                if self.rfile.readline(8) not in (b"\r\n", b"\n"):
                    raise ValueError("chunk not ended by CRLF")
        length = self.headers.get("Content-Length")
        if length is None:
            if te:
                raise ValueError("unsupported transfer encoding")
            return
        left = int(length)
        if left < 0:
            raise ValueError("negative length")
        if left > limit:
            raise OverflowError()
        while left:
            data = self.rfile.read1(min(left, 65536))
            if not data:
                raise Dropped("body cut")
            left -= len(data)
            yield data

    def read_body(self, limit):
        return b"".join(self.body_pieces(limit))

    def header_token(self):
        token = self.headers.get("X-QXVALTOKEN")
        if token:
            return token
        for cookie in self.headers.get_all("Cookie") or []:
            for part in cookie.split(";"):
                name, _, value = part.strip().partition("=")
                if name == "valtoken" and value:
                    return value
        return None

    def begin_entry(self, kind, body=b""):
        self.entry = {
            "time": time.time(), "listener": self.server.kind, "kind": kind,
            "http_method": self.command, "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body), "body_sha256": hashlib.sha256(body).hexdigest()}
        return self.entry

    def finish_entry(self, status, **extra):
        if self.entry is None:
            return
        self.entry["status"] = status
        self.entry.update(extra)
        self.app.log.add(self.entry)
        self.entry = None

    def close_abruptly(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def respond(self, status, body=b"", ctype=None, headers=(), rule=None):
        """Writes one response; rule may stall, trickle or cut it."""
        action = rule["action"] if rule else None
        if action == "close":
            self.close_abruptly()
            return
        if action == "stall" and "after_bytes" not in rule:
            self.app.stop.wait(float(rule.get("seconds", 30)))
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if action == "drop":
            cut = int(rule.get("after_bytes", len(body) // 2))
            self.write_body(body[:cut])
            self.close_abruptly()
            return
        if action == "stall" and "after_bytes" in rule:
            cut = int(rule["after_bytes"])
            self.write_body(body[:cut])
            self.wfile.flush()
            self.app.stop.wait(float(rule.get("seconds", 30)))
            body = body[cut:]
        if action == "trickle":
            rate = max(1, int(rule.get("rate", 64)))
            chunk = max(1, int(rule.get("chunk", 8)))
            for i in range(0, len(body), chunk):
                self.write_body(body[i:i + chunk])
                self.wfile.flush()
                if self.app.stop.wait(chunk / rate):
                    break
            return
        self.write_body(body)

    def write_body(self, body):
        if isinstance(body, StoredRange):
            for piece in body.pieces():
                self.wfile.write(piece)
        else:
            self.wfile.write(body)

    def respond_json(self, status, obj):
        self.respond(status, (json.dumps(obj, indent=1) + "\n").encode("utf-8"),
                     "application/json")

    # -- dispatch ----------------------------------------------------------

    def handle_one_request(self):
        self._reset_request()
        try:
            http.server.BaseHTTPRequestHandler.handle_one_request(self)
        except Dropped:
            self.close_connection = True
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True
        except Exception as exc:  # keep serving whatever one request does
            self.close_connection = True
            try:
                self.respond(500, ("internal error: %s\n" % exc).encode(), "text/plain")
            except OSError:
                pass
            if getattr(self.server, "verbose", False):
                import traceback
                traceback.print_exc()

    def route(self):
        path = urllib.parse.urlsplit(self.path).path
        return path

    def do_POST(self):
        path = self.route()
        kind = self.server.kind
        if kind == "agent":
            if path == AGENT_PATH:
                return self.do_rpc(AGENT_METHODS, "agent")
            return self.not_found()
        if "/pktm/" in path:
            return self.do_pktm()
        if path in RPC_PATHS:
            return self.do_rpc(METHODS, "rpc")
        if path == PARTNER_PATH:
            return self.do_partner()
        if path.startswith("/_control/") and kind == "main":
            return self.do_control("POST", path)
        return self.not_found()

    def do_GET(self):
        if self.headers.get("Content-Length", "0") != "0" or "Transfer-Encoding" in self.headers:
            # Nothing here reads a GET body; an unread one would be taken
            # for the next request on this connection.
            self.close_connection = True
        path = self.route()
        if path.startswith(FILES_PREFIX) and self.server.kind != "agent":
            return self.do_files_get(path)
        if path.startswith("/_control/") and self.server.kind == "main":
            return self.do_control("GET", path)
        if path.startswith(GO_PREFIX) and self.server.kind != "agent":
            return self.do_go(path)
        return self.not_found()

    def do_PUT(self):
        path = self.route()
        if path.startswith(FILES_PREFIX) and self.server.kind != "agent":
            return self.do_files_put(path)
        return self.not_found(body_may_follow=True)

    def do_DELETE(self):
        path = self.route()
        if path.startswith("/_control/") and self.server.kind == "main":
            return self.do_control("DELETE", path)
        return self.not_found(body_may_follow=True)

    def not_found(self, body_may_follow=False):
        if body_may_follow:
            self.close_connection = True
        else:
            try:
                self.read_body(MAX_RPC_BODY)
            except Exception:
                self.close_connection = True
        self.begin_entry("other")
        self.finish_entry(404)
        self.respond(404, b"not found\n", "text/plain")

    # -- RPC ---------------------------------------------------------------

    def rpc_fault(self, code, context, binary, rule=None, text=None):
        if text is None:
            text = ERROR_TEXTS.get(code, "Unknown Error")
        if binary:
            body = pktm.encode_map([("errorCode", str(code)), ("errorDescription", text),
                                    ("errorContext", context)])
            ctype = "application/octet-stream"
        else:
            body = xmlrpc.fault(code, text, context)
            ctype = "text/xml;charset=utf-8"
        self.respond(500, body, ctype, rule=rule)

    def read_rpc_body(self):
        try:
            return self.read_body(MAX_RPC_BODY)
        except OverflowError:
            self.close_connection = True
            return None
        except ValueError:
            self.close_connection = True
            return None

    def do_rpc(self, table, kind):
        body = self.read_rpc_body()
        entry = self.begin_entry(kind, body or b"")
        entry["soapaction"] = self.headers.get("SoapAction")
        if body is None:
            self.finish_entry(400, error="unreadable body")
            return self.respond(400, b"bad body\n", "text/plain")
        try:
            method, args = xmlrpc.parse_request(body)
        except xmlrpc.BadRequest as exc:
            self.finish_entry(500, fault=600, error=str(exc))
            return self.rpc_fault(600, str(exc), False)
        self.run_method(table, method, args, False)

    def do_pktm(self):
        body = self.read_rpc_body()
        path = self.route()
        self.begin_entry("pktm", body or b"")
        if body is None:
            self.finish_entry(400, error="unreadable body")
            return self.respond(400, b"bad body\n", "text/plain")
        method = path.rsplit("/", 1)[-1]
        try:
            args = pktm.decode_map(body) if body else []
        except pktm.BadMessage as exc:
            # A message that does not convert has no envelope to carry a fault.
            self.finish_entry(500, method=method, error=str(exc))
            return self.respond(500, b"", None)
        self.run_method(METHODS, method, args, True)

    def run_method(self, table, method, args, binary):
        self.entry.update({"method": method, "args": _mask(args)})
        rule = self.app.faults.take(method=method, args=_args_dict(args))
        if rule and rule["action"] == "fault":
            self.finish_entry(500, fault=rule["code"], injected=True)
            return self.rpc_fault(int(rule["code"]), rule.get("context", "injected"),
                                  binary, text=rule.get("text"))
        if rule and rule["action"] == "status":
            self.finish_entry(int(rule["status"]), injected=True)
            return self.respond(int(rule["status"]), b"")
        if rule and rule["action"] == "rewrite":
            args = _rewrite_args(args, rule.get("set_args") or {})
        if rule and rule["action"] == "reply":
            return self.canned_reply(method, rule, binary)
        fn = table.get(method)
        try:
            if fn is None:
                raise Fault(602, method)
            result = fn(Call(self.app, self, args))
            if rule and rule["action"] == "rewrite":
                result = _rewrite_result(result, rule.get("set_result") or {})
        except Fault as f:
            self.finish_entry(500, fault=f.code, context=f.context)
            return self.rpc_fault(f.code, f.context, binary, rule)
        self.finish_entry(200, result=_plain(result))
        if binary:
            self.respond(200, pktm.encode_map(result), "application/octet-stream",
                         rule=rule)
        else:
            self.respond(200, xmlrpc.response(method, result), "text/xml;charset=utf-8",
                         rule=rule)

    def canned_reply(self, method, rule, binary):
        """Answers a call with the rule's "result" instead of the method's; a
        list member "files" is written as a list of "file" elements."""
        result = {k: XList(k[:-1] if k.endswith("s") else "item", v) if isinstance(v, list) else v
                  for k, v in (rule.get("result") or {}).items()}
        self.finish_entry(200, result=_plain(result), injected=True)
        if binary:
            return self.respond(200, pktm.encode_map(result), "application/octet-stream")
        return self.respond(200, xmlrpc.response(method, result), "text/xml;charset=utf-8")

    # -- files -------------------------------------------------------------

    def parse_files_path(self, path):
        """Returns (token or None, deviceid, serviceid, fileid, stream)."""
        segs = [urllib.parse.unquote(s) for s in path[len(FILES_PREFIX):].split("/")]
        if segs and segs[-1] == "":
            segs.pop()
        stream = ""
        if len(segs) in (4, 5) and segs[-1] in STREAMS[1:]:
            stream = segs.pop()
        if len(segs) == 4:
            return segs[0], segs[1], segs[2], segs[3], stream
        if len(segs) == 3:
            return None, segs[0], segs[1], segs[2], stream
        raise Fault(600, "bad files path")

    def files_target(self, path):
        """Resolves the path and token; returns (svc, rec, stream) or (status, msg)."""
        try:
            token, deviceid, serviceid, fileid, stream = self.parse_files_path(path)
        except Fault:
            return 400, "bad files path"
        token = token or self.header_token()
        if not token:
            return 401, "no session token"
        try:
            user = self.app.store.check_token(token)
            svc, rec = self.app.store.find_content(deviceid, serviceid, fileid, user)
        except Fault as f:
            status = {606: 403, 826: 403, 807: 503}.get(f.code, 404)
            return status, "%d %s" % (f.code, f.text)
        if rec["type"] != "0":
            return 404, "not a file"
        return svc, rec, stream

    def do_files_get(self, path):
        self.begin_entry("files")
        target = self.files_target(path)
        if len(target) == 2:
            self.finish_entry(target[0], error=target[1])
            return self.respond(target[0], (target[1] + "\n").encode(), "text/plain")
        svc, rec, stream = target
        rule = self.app.faults.take(verb="GET", path=path)
        if rule and rule["action"] in ("status", "fault"):
            status = int(rule.get("status", 500))
            self.finish_entry(status, injected=True)
            return self.respond(status, b"", "text/plain")
        store = self.app.store
        # The length and the bytes come from one state of the content.
        with store.lock:
            length = store.content_length(rec["fileid"], stream)
            rng = parse_range(self.headers.get("Range"), length)
            start, end = rng if isinstance(rng, tuple) else \
                (0, length - 1 if rng is None else -1)
            written = store.read_content(rec["fileid"], stream, 0, 0) is not None
        data = StoredRange(store, rec["fileid"], stream, start, end + 1)
        if not written:
            if stream:
                self.finish_entry(404, error="no such stream")
                return self.respond(404, b"no such stream\n", "text/plain")
            # A file made with a declared size whose content never arrived
            # has nothing to give: 404, as the service answers, not an empty
            # body that a reader would take for the file.
            self.finish_entry(404, error="no content")
            return self.respond(404, b"no content\n", "text/plain")
        if rng == "unsatisfiable":
            self.finish_entry(416)
            return self.respond(416, b"", None,
                                [("Content-Range", "bytes */%d" % length)], rule)
        ctype = rec["mimetype"] or "application/octet-stream"
        if rng is None:
            self.finish_entry(200, bytes=len(data))
            return self.respond(200, data, ctype, [("Accept-Ranges", "bytes")], rule)
        self.finish_entry(206, bytes=end - start + 1)
        self.respond(206, data, ctype,
                     [("Content-Range", "bytes %d-%d/%d" % (start, end, length))],
                     rule)

    def do_files_put(self, path):
        self.begin_entry("files")
        target = self.files_target(path)
        if len(target) == 2:
            # The body is left unread, so this connection cannot carry another
            # request.
            self.close_connection = True
            self.finish_entry(target[0], error=target[1])
            return self.respond(target[0], (target[1] + "\n").encode(), "text/plain")
        svc, rec, stream = target
        offset = None
        rng = self.headers.get("Range")
        if rng is not None:
            offset = parse_put_range(rng)
            if offset is None:
                self.close_connection = True
                self.finish_entry(400, error="bad Range")
                return self.respond(400, b"bad Range\n", "text/plain")
            stored = self.app.store.content_length(rec["fileid"], stream)
            if offset > stored + MAX_GAP:
                self.close_connection = True
                self.finish_entry(416, error="offset past the end")
                return self.respond(416, b"offset past the end\n", "text/plain",
                                    [("Content-Range", "bytes */%d" % stored)])
        length = self.headers.get("Content-Length")
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        if length is None and not chunked:
            self.close_connection = True
            self.finish_entry(411)
            return self.respond(411, b"length required\n", "text/plain")
        rule = self.app.faults.take(verb="PUT", path=path)
        if rule and rule["action"] == "close":
            self.finish_entry(0, injected=True)
            return self.close_abruptly()
        if rule and rule["action"] == "no100":
            status = int(rule.get("status", 417))
            if status:
                self.close_connection = True
                self.finish_entry(status, injected=True)
                return self.respond(status, b"", None)
            self.expect100 = False
        if length is not None and not chunked:
            try:
                n = int(length)
            except ValueError:
                n = -1
            if n < 0:
                self.close_connection = True
                self.finish_entry(400, error="bad Content-Length")
                return self.respond(400, b"bad Content-Length\n", "text/plain")
            old = self.app.store.content_length(rec["fileid"], stream)
            new = n if offset is None else max(old, offset + n)
            if not self.app.store.space_left(svc, new - old):
                self.close_connection = True
                self.finish_entry(507, error="no space")
                return self.respond(507, b"insufficient storage\n", "text/plain")
        self.send_continue()
        # One buffer grown in place and handed to the store: a large body
        # is not held again as pieces, then joined, then copied.
        body = bytearray()
        got = 0
        try:
            cut = None
            if rule and rule["action"] == "drop":
                cut = int(rule.get("after_bytes", max(1, int(length or 2) // 2)))
            # A stall with after_bytes holds the body there, so the client
            # stands in the middle of its send for that long.
            pause = None
            if rule and rule["action"] == "stall" and "after_bytes" in rule:
                pause = int(rule["after_bytes"])
            # A trickle on PUT takes the body at that rate, as a slow uplink
            # would: the client's send lasts as long on any machine.
            rate = None
            if rule and rule["action"] == "trickle":
                rate = max(1, int(rule.get("rate", 65536)))
                began = time.monotonic()
            for piece in self.body_pieces(MAX_FILE_BODY):
                body += piece
                got += len(piece)
                if rate is not None:
                    ahead = got / rate - (time.monotonic() - began)
                    if ahead > 0 and self.app.stop.wait(ahead):
                        raise Dropped("service stopping")
                if cut is not None and got >= cut:
                    self.finish_entry(0, injected=True, dropped_after=got)
                    return self.close_abruptly()
                if pause is not None and got >= pause:
                    pause = None
                    self.app.stop.wait(float(rule.get("seconds", 30)))
        except OverflowError:
            self.close_connection = True
            self.finish_entry(413)
            return self.respond(413, b"too large\n", "text/plain")
        except ValueError as exc:
            self.close_connection = True
            self.finish_entry(400, error=str(exc))
            return self.respond(400, b"bad body\n", "text/plain")
        self.entry["body_len"] = len(body)
        self.entry["body_sha256"] = hashlib.sha256(body).hexdigest()
        # A stall after the body holds the reply before the content is
        # stored, or (with "stored") after: a client that gives up waiting
        # then finds the whole content there.
        stall = rule and rule["action"] == "stall" and "after_bytes" not in rule
        if stall and not rule.get("stored"):
            self.app.stop.wait(float(rule.get("seconds", 30)))
        if rule and rule["action"] in ("status", "fault"):
            status = int(rule.get("status", 500))
            self.finish_entry(status, injected=True)
            return self.respond(status, b"", "text/plain")
        try:
            size = self.app.store.write_content(svc, rec, stream, offset, body)
        except Fault as f:
            if f.code == 601:  # the content shrank while the body came in
                self.finish_entry(416, error=f.context)
                return self.respond(416, b"offset past the end\n", "text/plain")
            self.finish_entry(507, error=f.context)
            return self.respond(507, b"insufficient storage\n", "text/plain")
        if stall and rule.get("stored"):
            self.app.stop.wait(float(rule.get("seconds", 30)))
        self.finish_entry(200, size=size, offset=offset, stream=stream)
        self.respond(200, b"", "text/plain")

    # -- go URLs -------------------------------------------------------------

    def do_go(self, path):
        """A go URL opens once: it names the user and the page it was made for."""
        self.begin_entry("go")
        target = self.app.store.take_go_url(path[len(GO_PREFIX):])
        if target is None:
            self.finish_entry(404)
            return self.respond(404, b"unknown or used go URL\n", "text/plain")
        self.finish_entry(200)
        self.respond(200, ("user=%s\npath=%s\n" % target).encode("utf-8"), "text/plain")

    # -- partner sign-in -----------------------------------------------------

    def do_partner(self):
        body = self.read_rpc_body()
        entry = self.begin_entry("partner", body or b"")
        try:
            doc = json.loads(body.decode("utf-8"))
            if not isinstance(doc, dict):
                raise ValueError()
        except (ValueError, AttributeError, UnicodeDecodeError):
            self.finish_entry(400, error="body is not a JSON object")
            return self.respond_json(400, {"Status": "BadRequest"})
        entry["args"] = _mask([(k, v if isinstance(v, str) else json.dumps(v))
                               for k, v in doc.items()])
        rule = self.app.faults.take(verb="POST", path=PARTNER_PATH, actions=("status",))
        if rule:
            self.finish_entry(int(rule["status"]), injected=True)
            return self.respond(int(rule["status"]), b"")
        status, problem = partner_problem(self.headers, doc,
                                          self.app.store.config.get("partner") or {})
        if problem:
            self.finish_entry(status, error=problem)
            return self.respond_json(status, {"Status": "Refused", "Message": problem})
        try:
            token, user = self.app.store.login(doc["UserName"], doc["UserPassword"])
        except Fault:
            self.finish_entry(401, error="wrong user name or password")
            return self.respond_json(401, {"Status": "Failed",
                                           "Message": "Invalid user name or password"})
        self.finish_entry(200)
        self.respond_json(200, {"Status": "OK", "UserName": user["email"],
                                "valtoken": token})

    # -- control -------------------------------------------------------------

    def do_control(self, verb, path):
        from .control import handle_control
        body = b""
        if verb != "GET":
            body = self.read_rpc_body() or b""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        status, payload = handle_control(self.app, verb, path, query, body)
        if isinstance(payload, bytes):
            return self.respond(status, payload, "application/octet-stream")
        self.respond_json(status, payload)


def partner_problem(headers, doc, cfg):
    """Returns (HTTP status, why) for a refused partner sign-in, else (200, None)."""
    import re
    b64 = re.compile(r"^[A-Za-z0-9+/]{170}[A-Za-z0-9+/=]{2}$")
    for name, key in (("AppID", "app_id"), ("AppPassword", "app_password")):
        value = headers.get(name) or ""
        if not b64.match(value):
            return 403, "app credential header %s missing or not 172 base64 characters" % name
        if cfg.get(key) and value != cfg[key]:
            return 403, "app credential header %s does not match" % name
    if not (headers.get("Content-Type") or "").startswith("application/json"):
        return 400, "Content-Type is not application/json"
    for key in ("UserName", "UserPassword", "AppID", "AppPassword", "Origin"):
        if not isinstance(doc.get(key), str):
            return 400, "field %s missing" % key
    if not re.match(r"^[A-Za-z]{3}$", doc["AppID"]):
        return 400, "app code AppID is not three letters"
    if not re.match(r"^[0-9]{4}$", doc["AppPassword"]):
        return 400, "app code AppPassword is not four digits"
    if cfg.get("app_code") and doc["AppID"] != cfg["app_code"]:
        return 403, "app code AppID does not match"
    if cfg.get("app_pin") and doc["AppPassword"] != cfg["app_pin"]:
        return 403, "app code AppPassword does not match"
    if doc["Origin"] != "KESTRUNE":
        return 400, "Origin is not KESTRUNE"
    return 200, None


def parse_range(value, length):
    """Returns None (whole body), (start, end) or "unsatisfiable"."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, sep, last = value[6:].strip().partition("-")
    if not sep:
        return None
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, length - n), length - 1) if length else "unsatisfiable"
        start = int(first)
        end = int(last) if last else length - 1
    except ValueError:
        return None
    if start < 0:
        return None
    if start >= length:
        return "unsatisfiable"
    if end < start:
        return None
    return start, min(end, length - 1)


def parse_put_range(value):
    """A PUT carries "bytes=N-": the offset to write at, else None."""
    if not value.startswith("bytes="):
        return None
    first, sep, last = value[6:].strip().partition("-")
    if not sep or last.strip():
        return None
    try:
        n = int(first)
    except ValueError:
        return None
    return n if n >= 0 else None


# -- listeners -----------------------------------------------------------------

class _Capped:
    """At most max_connections connections served at once: one more is
    closed at once instead of taking a thread."""

    max_connections = MAX_CONNECTIONS
    head_seconds = HEAD_SECONDS

    def _init_cap(self, max_connections=None, head_seconds=None):
        if max_connections:
            self.max_connections = max_connections
        if head_seconds:
            self.head_seconds = head_seconds
        self._slots = threading.BoundedSemaphore(self.max_connections)

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            socketserver.ThreadingMixIn.process_request(self, request, client_address)
        except Exception:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            socketserver.ThreadingMixIn.process_request_thread(self, request, client_address)
        finally:
            self._slots.release()


class TCPServer(_Capped, http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, app, kind, ssl_context=None, verbose=False,
                 max_connections=None, head_seconds=None):
        self.app = app
        self.kind = kind
        self.ssl_context = ssl_context
        self.verbose = verbose
        self._init_cap(max_connections, head_seconds)
        http.server.ThreadingHTTPServer.__init__(self, addr, Handler)

    def finish_request(self, request, client_address):
        if self.ssl_context is not None:
            # The handshake runs on the request's own thread so a client that
            # stalls it holds up nobody else.
            request.settimeout(30)
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        http.server.ThreadingHTTPServer.finish_request(self, request, client_address)


class UnixServer(_Capped, socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, app, verbose=False, max_connections=None, head_seconds=None):
        self.app = app
        self.kind = "agent"
        self.verbose = verbose
        self._init_cap(max_connections, head_seconds)
        if os.path.exists(path):
            os.unlink(path)
        socketserver.ThreadingUnixStreamServer.__init__(self, path, UnixHandler)


class UnixHandler(Handler):
    disable_nagle_algorithm = False  # no TCP options on a local socket

    def address_string(self):
        return "local"

    def setup(self):
        # A local socket has no peer address; http.server expects a tuple.
        self.client_address = ("local", 0)
        Handler.setup(self)
