"""Limits that keep one client from growing the service without bound or
holding it up: chunk sizes, write offsets, nesting, the request log, state
file modes, slow request heads and the number of connections."""

import json
import os
import shutil
import socket
import stat
import tempfile
import threading
import time
import unittest

from tools.devservice import pktm
from tools.devservice import store as store_module
from tools.devservice.server import RequestLog
from tools.devservice.store import MAX_GAP, Store
from tools.devservice.tests.support import Service, ServiceTest


def nested(levels):
    """A map message whose innermost map lies levels - 1 maps deep."""
    value = [("leaf", "x")]
    for _ in range(levels - 2):
        value = [("deeper", value)]
    return value


def read_until_closed(sock, seconds):
    """Reads until the peer closes; returns (everything, True) or (it, False)
    when seconds ran out first."""
    sock.settimeout(0.2)
    got = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return got, True
        if not data:
            return got, True
        got += data
    return got, False


class LimitsTest(ServiceTest):
    def setUp(self):
        ServiceTest.setUp(self)
        self.fid = self.mkfile("blob.bin", size="0")
        self.path = "/svc/files/%s/%s/%s" % (self.dev, self.home, self.fid)
        self.auth = {"X-QXVALTOKEN": self.token}

    def content(self):
        return self.svc.control("GET", "content", query="?fileid=%s&stream=" % self.fid)

    def raw_put(self, body):
        """The status line of the answer to a chunked PUT of body."""
        with socket.create_connection((self.svc.host, self.svc.port), timeout=10) as s:
            s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nX-QXVALTOKEN: %s\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" % (self.path, self.token)).encode()
                      + body)
            # An accepted PUT keeps the connection open: the head's end, not
            # the close, ends the answer.
            reply = b""
            while b"\r\n\r\n" not in reply:
                data = s.recv(65536)
                if not data:
                    break
                reply += data
        return reply.split(b"\r\n", 1)[0]

    def test_chunk_sizes_are_hexadecimal_digits_only(self):
        self.assertEqual(self.svc.request("PUT", self.path, b"keep", self.auth)[0], 200)
        for size in (b"-1", b"+3", b"0x3", b"1_0", b"+0"):
            self.assertIn(b" 400 ", self.raw_put(size + b"\r\nabc\r\n0\r\n\r\n"), size)
            self.assertEqual(self.content(), b"keep", size)
        self.assertIn(b" 200 ", self.raw_put(b"A\r\n0123456789\r\n0\r\n\r\n"))
        self.assertEqual(self.content(), b"0123456789")

    def test_write_offsets_stay_near_the_stored_end(self):
        self.assertEqual(self.svc.request("PUT", self.path, b"0123456789", self.auth)[0], 200)
        for offset in (500000000, 10 + MAX_GAP + 1):
            status, headers, _ = self.svc.request(
                "PUT", self.path, b"x", dict(self.auth, Range="bytes=%d-" % offset))
            self.assertEqual(status, 416, offset)
            self.assertEqual(headers["Content-Range"], "bytes */10")
        self.assertEqual(self.content(), b"0123456789")
        status, _, _ = self.svc.request("PUT", self.path, b"ab",
                                        dict(self.auth, Range="bytes=12-"))
        self.assertEqual(status, 200)
        self.assertEqual(self.content(), b"0123456789\0\0ab")
        args = self.ids() + [("fileid", self.fid)]
        self.assertFault("updateFile", args + [("fsize", str(500000000))], 601, "Out of range")
        self.assertFault("updateFile", args + [("fsize", str(14 + MAX_GAP + 1))], 601,
                         "Out of range")
        self.assertEqual(self.content(), b"0123456789\0\0ab")
        f = self.svc.ok("updateFile", args + [("fsize", "16")])["file"]
        self.assertEqual(f["size"], "16")
        self.assertEqual(self.content(), b"0123456789\0\0ab\0\0")

    def post_binary(self, pairs):
        return self.svc.request("POST", "/svc/pktm/getUser", pktm.encode_map(pairs),
                                {"Content-Type": "application/octet-stream"})

    def test_binary_maps_nest_at_most_twenty_levels(self):
        status, _, data = self.post_binary([("valtoken", self.token), ("x", nested(20))])
        self.assertEqual(status, 200)
        self.assertIn("user", dict(pktm.decode_map(data)))
        status, _, data = self.post_binary([("valtoken", self.token), ("x", nested(21))])
        self.assertEqual((status, data), (500, b""))
        self.assertTrue(self.svc.alive())


class CodecDepthTest(unittest.TestCase):
    def test_deep_message_is_refused_without_recursing_into_it(self):
        # Far deeper than the interpreter's recursion limit, built by hand so
        # the encoder's own recursion is not what is tested.
        body = pktm.encode_fields([(0, pktm.STR, b"map"), (1, pktm.STR, b"k")])
        for _ in range(5000):
            body = (pktm.encode_fields([(0, pktm.STR, b"map"), (1, pktm.STR, b"k")])
                    + pktm.enc_varint((2 << 3) | pktm.MSG) + pktm.enc_varint(len(body)) + body)
        with self.assertRaises(pktm.BadMessage):
            pktm.decode_map(body)
        self.assertEqual(pktm.decode_map(pktm.encode_map(nested(20)))[0][0], "deeper")


class RequestLogTest(unittest.TestCase):
    def test_memory_keeps_the_last_entries_and_the_file_all(self):
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "requests.jsonl")
            log = RequestLog(path, memory=5)
            for i in range(12):
                log.add({"kind": "rpc", "method": "m%d" % i})
            self.assertEqual([e["method"] for e in log.query()],
                             ["m%d" % i for i in range(7, 12)])
            self.assertEqual([e["seq"] for e in log.query(since=10)], [11, 12])
            with open(path) as fh:
                self.assertEqual([json.loads(line)["method"] for line in fh],
                                 ["m%d" % i for i in range(12)])
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        finally:
            shutil.rmtree(folder)


class StateModesTest(unittest.TestCase):
    def test_state_is_the_owners_only(self):
        parent = tempfile.mkdtemp()
        folder = os.path.join(parent, "state")
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        old = os.umask(0)
        try:
            svc = Service("--state", folder)
            info = svc.control("GET", "info")
            dev, sid = info["devices"][0]["deviceid"], info["services"][0]["serviceid"]
            ids = [("valtoken", svc.token), ("deviceid", dev), ("serviceid", sid)]
            fid = svc.ok("createFile", ids + [("filename", "f"), ("type", "0")])["file"]["fileid"]
            path = "/svc/files/%s/%s/%s" % (dev, sid, fid)
            self.assertEqual(svc.request("PUT", path, b"data", {"X-QXVALTOKEN": svc.token})[0],
                             200)
            svc.stop()
            mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
            self.assertEqual(mode(folder), 0o700)
            self.assertEqual(mode(os.path.join(folder, "blobs")), 0o700)
            files = [os.path.join(folder, n) for n in ("state.json", "requests.jsonl")]
            files += [os.path.join(folder, "blobs", n)
                      for n in os.listdir(os.path.join(folder, "blobs"))]
            self.assertGreaterEqual(len(files), 3)
            for p in files:
                self.assertEqual(mode(p), 0o600, p)
        finally:
            os.umask(old)
            shutil.rmtree(parent)


class StoreLockTest(unittest.TestCase):
    def test_file_writes_run_outside_the_store_lock_in_order(self):
        folder = tempfile.mkdtemp()
        real_write = store_module.write_private
        entered, release = threading.Event(), threading.Event()
        written = []

        def slow_write(path, data):
            if path.endswith(".") and not entered.is_set():   # the first content write
                entered.set()
                release.wait(10)
            written.append((os.path.basename(path), data))
            real_write(path, data)
        try:
            st = Store(None, folder)
            svc = st.services["50000000-0000-4000-8000-000000000001"]
            rec = st.seed(svc["serviceid"], "f.bin", b"old")
            store_module.write_private = slow_write
            writer = threading.Thread(
                target=st.write_content, args=(svc, rec, "", None, b"first"))
            writer.start()
            self.assertTrue(entered.wait(10))
            # The writer sits in its file write: the store still answers,
            # and a later change queues behind it.
            started = time.monotonic()
            self.assertEqual(st.content_length(rec["fileid"], ""), 5)
            self.assertLess(time.monotonic() - started, 1)
            later = threading.Thread(
                target=st.write_content, args=(svc, rec, "", None, b"second"))
            later.start()
            time.sleep(0.2)
            release.set()
            writer.join(10)
            later.join(10)
            blobs = [d for n, d in written if n == rec["fileid"] + "."]
            self.assertEqual(blobs[-1], b"second")
            with open(os.path.join(folder, "blobs", rec["fileid"] + ".")) as fh:
                self.assertEqual(fh.read(), "second")
        finally:
            store_module.write_private = real_write
            release.set()
            shutil.rmtree(folder)


class ConnectionLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--head-timeout", "1", "--max-connections", "2")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def connect(self):
        return socket.create_connection((self.svc.host, self.svc.port), timeout=10)

    def test_a_slow_request_head_is_cut_at_its_deadline(self):
        # One header line every 0.3 s: no single read waits long, but the
        # head as a whole must arrive within the one second allowed.
        with self.connect() as s:
            s.sendall(b"GET /svc/go/x HTTP/1.1\r\n")
            start = time.monotonic()
            closed = False
            for i in range(30):
                try:
                    s.sendall(b"X-Slow-%d: 1\r\n" % i)
                except OSError:
                    closed = True
                    break
                _, closed = read_until_closed(s, 0.3)
                if closed:
                    break
            self.assertTrue(closed)
            self.assertLess(time.monotonic() - start, 8)
        self.assertEqual(self.svc.request("GET", "/svc/go/none")[0], 404)

    def test_connections_beyond_the_cap_are_closed(self):
        held = [self.connect(), self.connect()]
        try:
            time.sleep(0.2)  # let the service take both
            with self.connect() as extra:
                got, closed = read_until_closed(extra, 5)
                self.assertEqual((got, closed), (b"", True))
        finally:
            for s in held:
                s.close()
        # The slots come back once their connections end.
        deadline = time.monotonic() + 10
        while True:
            try:
                status = self.svc.request("GET", "/svc/go/none")[0]
                break
            except (ConnectionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
