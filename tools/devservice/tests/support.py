"""Shared helpers of the emulated service's tests: start it as its own
process and talk to it over real sockets."""

import atexit
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))

ENVELOPE_HEAD = ('<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope '
                 'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
                 'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
                 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>')


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def envelope(method, args):
    """The request body exactly as the client writes it."""
    parts = [ENVELOPE_HEAD, "<", method,
             ' soapenv:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">']
    for name, value in args:
        parts.append('<%s xsi:type="xsd:string">%s</%s>' % (name, xml_escape(value), name))
    parts.append("</%s></soapenv:Body></soapenv:Envelope>" % method)
    return "".join(parts).encode("utf-8")


def chunked(body, size=100):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def _local(tag):
    return tag.split("}", 1)[-1].split(":", 1)[-1]


def _value(el):
    kids = list(el)
    if not kids:
        return (el.text or "").strip()
    out = {}
    for kid in kids:
        name = _local(kid.tag)
        val = _value(kid)
        if name in out:
            if not isinstance(out[name], list) or not getattr(out[name], "_rep", False):
                lst = _Rep([out[name]])
                out[name] = lst
            out[name].append(val)
        else:
            out[name] = val
    return out


class _Rep(list):
    _rep = True


def read_reply(method, body):
    """The result map as the client reads it: payload METHODResponse or
    the QXError fields of a fault."""
    root = ET.fromstring(body)
    for el in root.iter():
        name = _local(el.tag)
        if name == "QXError":
            return {_local(k.tag): (k.text or "") for k in el}
        if name in (method, method + "Response", method + "Result"):
            return {_local(k.tag): _value(k) for k in el}
    raise AssertionError("no payload in %r" % body[:200])


def items(value, item):
    """A wrapped list (<files><file/>..</files>) as a python list."""
    if value in ("", None):
        return []
    inner = value[item]
    return list(inner) if isinstance(inner, _Rep) else [inner]


class Service:
    """One emulator process."""

    def __init__(self, *extra):
        cmd = [sys.executable, "-m", "tools.devservice", "--port", "0"] + list(extra)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, cwd=REPO, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = {}
        self.api = self.proc.stdout.readline().strip()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("service ended: %s" % self.proc.stderr.read())
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition("=")
            self.lines[key] = value
        self.ready_after = time.monotonic() - self.started
        u = urllib.parse.urlsplit(self.api)
        self.host, self.port = u.hostname, u.port
        self.token = self.lines["valtoken"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def alive(self):
        return self.proc.poll() is None

    def conn(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=30)

    def request(self, verb, path, body=None, headers=None, conn=None):
        c = conn or self.conn()
        c.request(verb, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, r.headers, data

    def rpc(self, method, args, path="/svc/api", conn=None):
        """Returns (status, result map) of one SOAP call sent chunked."""
        headers = {"SoapAction": method, "Content-Type": 'text/xml; charset="utf-8"',
                   "Transfer-Encoding": "chunked",
                   "User-Agent": "QXHTTP/4.5.5.27 test"}
        status, _, body = self.request("POST", path, chunked(envelope(method, args)),
                                       headers, conn)
        return status, read_reply(method, body)

    def ok(self, method, args, **kw):
        status, result = self.rpc(method, args, **kw)
        if status != 200:
            raise AssertionError("%s failed: %s %r" % (method, status, result))
        return result

    def control(self, verb, name, doc=None, query=""):
        body = json.dumps(doc).encode() if doc is not None else None
        status, _, data = self.request(verb, "/_control/%s%s" % (name, query), body,
                                       {"Content-Type": "application/json"})
        if status != 200:
            raise AssertionError("control %s: %s %s" % (name, status, data))
        return json.loads(data) if data[:1] in (b"{", b"[") else data

    def log(self, **query):
        q = "?" + urllib.parse.urlencode(query) if query else ""
        return self.control("GET", "log", query=q)["entries"]


_shared = None


def shared_service():
    """The one service of the default options that the classes share, started
    on first use and stopped when the interpreter ends: a start costs an
    interpreter and its imports, and /reset gives each test the state a new
    service has."""
    global _shared
    if _shared is None or not _shared.alive():
        _shared = Service()
        atexit.register(_shared.stop)
    return _shared


class ServiceTest(unittest.TestCase):
    """Every test starts from the default state, on the shared service or,
    with options, on one service for the class."""

    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(*cls.extra_args) if cls.extra_args else shared_service()
        info = cls.svc.control("GET", "info")
        cls.info = info
        cls.token = cls.svc.token
        cls.dev = info["devices"][0]["deviceid"]
        cls.services = {s["name"]: s["serviceid"] for s in info["services"]}
        cls.home = cls.services["Home"]
        cls.legacy = cls.services["Legacy"]

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not _shared:
            cls.svc.stop()

    def setUp(self):
        self.svc.control("POST", "reset", {})

    def ids(self, serviceid=None):
        return [("valtoken", self.token), ("deviceid", self.dev),
                ("serviceid", serviceid or self.home)]

    def assertFault(self, method, args, code, text, **kw):
        status, result = self.svc.rpc(method, args, **kw)
        self.assertEqual(status, 500, result)
        self.assertEqual(result["errorCode"], str(code))
        self.assertEqual(result["errorDescription"], text)
        return result

    def mkfile(self, name, parent="0", serviceid=None, **more):
        args = self.ids(serviceid) + [("parentid", parent), ("filename", name),
                                      ("type", "0")] + list(more.items())
        return self.svc.ok("createFile", args)["file"]["fileid"]


def have_curl():
    return shutil.which("curl") is not None
