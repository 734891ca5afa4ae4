import http.client
import os
import socket
import subprocess
import tempfile
import time
import unittest

from tools.devservice.tests.support import ServiceTest, have_curl, chunked


class TransferTest(ServiceTest):
    def setUp(self):
        ServiceTest.setUp(self)
        self.fid = self.mkfile("blob.bin", size="0")
        self.path = "/svc/files/%s/%s/%s" % (self.dev, self.home, self.fid)
        self.cookie = {"Cookie": "valtoken=%s;" % self.token}

    def content(self, stream=""):
        data = self.svc.control("GET", "content",
                                query="?fileid=%s&stream=%s" % (self.fid, stream))
        return data

    def put(self, data, headers=None, path=None):
        h = dict(self.cookie)
        h.update(headers or {})
        return self.svc.request("PUT", path or self.path, data, h)

    def test_ranged_get_byte_for_byte(self):
        data = os.urandom(100000)
        self.assertEqual(self.put(data)[0], 200)
        status, _, got = self.svc.request("GET", self.path, headers=self.cookie)
        self.assertEqual((status, got), (200, data))
        for rng, start, end in [("bytes=0-", 0, 99999), ("bytes=5-", 5, 99999),
                                ("bytes=5-14", 5, 14), ("bytes=99999-", 99999, 99999),
                                ("bytes=99990-200000", 99990, 99999),
                                ("bytes=-10", 99990, 99999)]:
            h = dict(self.cookie, Range=rng)
            status, headers, got = self.svc.request("GET", self.path, headers=h)
            self.assertEqual(status, 206, rng)
            self.assertEqual(got, data[start:end + 1], rng)
            self.assertEqual(headers["Content-Range"], "bytes %d-%d/100000" % (start, end))
        for rng in ("bytes=100000-", "bytes=200000-300000"):
            status, headers, got = self.svc.request("GET", self.path,
                                                    headers=dict(self.cookie, Range=rng))
            self.assertEqual((status, got), (416, b""), rng)
            self.assertEqual(headers["Content-Range"], "bytes */100000")
        f = self.svc.ok("getFile", self.ids() + [("fileid", self.fid)])["file"]
        self.assertEqual(f["size"], "100000")

    # Its time is the 96 MiB body: a copy of the file must stand far above
    # the service's own noise in its peak memory.
    def test_ranged_get_costs_the_range_not_the_file(self):
        # The service's peak memory (the kernel's high-water mark, reset
        # first) tells whether a small range of a large file copied the file,
        # or a large range was built whole before it was sent.
        size = 96 * 1024 * 1024
        self.assertEqual(self.put(b"r" * size)[0], 200)
        before = self.reset_peak()
        for start in (0, size // 2, size - 65536):
            rng = "bytes=%d-%d" % (start, start + 65535)
            status, _, got = self.svc.request("GET", self.path,
                                              headers=dict(self.cookie, Range=rng))
            self.assertEqual((status, got), (206, b"r" * 65536), rng)
        # The rest of the file from its middle, taken a piece at a time so
        # that only the service could hold it whole.
        c = self.svc.conn()
        c.request("GET", self.path, headers=dict(self.cookie, Range="bytes=%d-" % (size // 2)))
        r = c.getresponse()
        self.assertEqual(r.status, 206)
        got = 0
        while True:
            piece = r.read(1 << 20)
            if not piece:
                break
            self.assertEqual(piece, b"r" * len(piece))
            got += len(piece)
        c.close()
        self.assertEqual(got, size - size // 2)
        self.assertLess(self.peak_kib() - before, size // 1024 // 4)

    def peak_kib(self):
        """The service's peak memory in KiB (the kernel's high-water mark)."""
        with open("/proc/%d/status" % self.svc.proc.pid) as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def reset_peak(self):
        """Starts the high-water mark again from what the service holds now."""
        with open("/proc/%d/clear_refs" % self.svc.proc.pid, "w") as fh:
            fh.write("5")
        return self.peak_kib()

    def test_ranged_put_from_zero_over_all_costs_one_body(self):
        # A file opened for writing with truncation is emptied first and its
        # content comes as a ranged PUT from 0: the body becomes the content
        # as a replacing PUT's does, not copied again (a second copy of a
        # large body costs the service as long as receiving it).
        size = 96 * 1024 * 1024
        self.assertEqual(self.put(b"")[0], 200)
        before = self.reset_peak()
        self.assertEqual(self.put(b"w" * size, {"Range": "bytes=0-"})[0], 200)
        # The client's body is built here, in this process; the service's
        # peak holds the body it receives and, without the mend, its copy.
        self.assertLess(self.peak_kib() - before, size // 1024 * 3 // 2)
        tail = dict(self.cookie, Range="bytes=%d-" % (size - 4))
        status, _, got = self.svc.request("GET", self.path, headers=tail)
        self.assertEqual((status, got), (206, b"wwww"))

    def test_ranged_put_semantics(self):
        self.put(b"0123456789")
        cases = [({"Range": "bytes=3-"}, b"abc", b"012abc6789"),
                 ({"Range": "bytes=8-"}, b"XYZ", b"012abc67XYZ"),
                 ({"Range": "bytes=13-"}, b"!", b"012abc67XYZ\0\0!"),
                 ({"Range": "bytes=0-"}, b"", b"012abc67XYZ\0\0!"),
                 ({"Range": "bytes=0-"}, b"AB", b"AB2abc67XYZ\0\0!"),
                 ({"Range": "bytes=0-"}, b"ABCDEFGHIJKLMN", b"ABCDEFGHIJKLMN"),
                 ({"Range": "bytes=0-"}, b"0123456789abcdefg", b"0123456789abcdefg"),
                 ({}, b"new", b"new"),
                 ({}, b"", b"")]
        for headers, body, want in cases:
            status, _, _ = self.put(body, headers)
            self.assertEqual(status, 200)
            self.assertEqual(self.content(), want, headers)
        self.assertEqual(self.put(b"x", {"Range": "bytes=3-5"})[0], 400)

    def test_chunked_put_with_100_continue(self):
        data = os.urandom(70000)
        with socket.create_connection((self.svc.host, self.svc.port), 10) as s:
            s.sendall(("PUT %s/pv HTTP/1.1\r\nHost: x\r\nCookie: valtoken=%s;\r\n"
                       "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"
                       "Range: bytes=0-\r\n\r\n" % (self.path, self.token)).encode())
            interim = s.recv(4096)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100"), interim)
            s.sendall(chunked(data, 4096))
            reply = s.recv(4096)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
            # the connection stays usable for the next request
            s.sendall(("GET %s/pv HTTP/1.1\r\nHost: x\r\nX-QXVALTOKEN: %s\r\n\r\n"
                       % (self.path, self.token)).encode())
            got = b""
            while len(got) < 70000 or b"\r\n\r\n" not in got:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
            self.assertEqual(got.split(b"\r\n\r\n", 1)[1], data)
        f = self.svc.ok("getFile", self.ids() + [("fileid", self.fid)])["file"]
        self.assertIn("preview", f)
        self.assertNotIn("thumbnail", f)
        status, _, got = self.svc.request("GET", self.path, headers=self.cookie)
        self.assertEqual((status, got), (200, b""))

    def test_token_sources(self):
        older = self.mkfile("old.bin", serviceid=self.legacy)
        older_path = "/svc/files/%s/%s/%s/%s" % (self.token, self.dev, self.legacy, older)
        revoked = self.svc.control("POST", "token", {"email": self.info["users"][0]["email"]})
        self.svc.control("POST", "revoke", revoked)
        cases = [(self.path, {"Cookie": "valtoken=%s;" % self.token}, 200),
                 (self.path, {"X-QXVALTOKEN": self.token}, 200),
                 (older_path, {}, 200),
                 (older_path + "/tn", {}, 200),
                 (self.path, {}, 401),
                 (self.path + "/tn", {}, 401),
                 (self.path, {"X-QXVALTOKEN": "short"}, 403),
                 (self.path, {"X-QXVALTOKEN": revoked["valtoken"]}, 403),
                 ("/svc/files/%s/%s/999999" % (self.dev, self.home), self.cookie, 404),
                 ("/svc/files/%s/nope/%s" % (self.dev, self.fid), self.cookie, 404),
                 ("/svc/files/%s/%s/0" % (self.dev, self.home), self.cookie, 404),
                 ("/svc/files/a/b", self.cookie, 400)]
        for path, headers, want in cases:
            status, _, _ = self.svc.request("PUT", path, b"data", headers)
            self.assertEqual(status, want, (path, headers))
        self.assertEqual(self.svc.control("GET", "content", query="?fileid=%s&stream=tn"
                                          % older), b"data")

    def test_space_limit(self):
        self.svc.control("POST", "service", {"serviceid": self.home, "free": 1000})
        self.assertEqual(self.put(b"x" * 1001)[0], 507)
        status, _, _ = self.svc.request("PUT", self.path, chunked(b"x" * 1001),
                                        dict(self.cookie, **{"Transfer-Encoding": "chunked"}))
        self.assertEqual(status, 507)
        self.assertEqual(self.put(b"x" * 1000)[0], 200)
        space = self.svc.ok("getService", self.ids())["service"]["space"]
        self.assertEqual(space.split("/")[0], "0")

    def test_missing_stream_and_folder(self):
        status, _, _ = self.svc.request("GET", self.path + "/tn", headers=self.cookie)
        self.assertEqual(status, 404)
        status, _, got = self.svc.request("GET", self.path, headers=self.cookie)
        self.assertEqual((status, got), (200, b""))

    def test_update_fsize_truncates_and_extends(self):
        self.put(b"abcdef")
        self.svc.ok("updateFile", self.ids() + [("fileid", self.fid), ("fsize", "3")])
        self.assertEqual(self.content(), b"abc")
        self.svc.ok("updateFile", self.ids() + [("fileid", self.fid), ("fsize", "5")])
        self.assertEqual(self.content(), b"abc\0\0")


class TransferFaultTest(ServiceTest):
    def setUp(self):
        ServiceTest.setUp(self)
        self.fid = self.mkfile("blob.bin")
        self.path = "/svc/files/%s/%s/%s" % (self.dev, self.home, self.fid)
        self.cookie = {"Cookie": "valtoken=%s;" % self.token}
        self.data = os.urandom(20000)
        self.svc.request("PUT", self.path, self.data, self.cookie)

    def fault(self, **rule):
        self.svc.control("POST", "faults", rule)

    def stored(self):
        return self.svc.control("GET", "content", query="?fileid=" + self.fid)

    # Waits out the 4 s stall: only its end shows the held body landing, and
    # the client's 1 s wait must stay well inside it on a loaded machine.
    def test_put_stall_before_or_after_storing(self):
        # The reply is held either way; only "stored" keeps the body meanwhile.
        for stored, want in ((False, self.data), (True, b"late body")):
            self.fault(transfer="PUT", path=self.fid, action="stall", seconds=4,
                       stored=stored)
            c = http.client.HTTPConnection(self.svc.host, self.svc.port, timeout=1)
            c.request("PUT", self.path, b"late body", self.cookie)
            with self.assertRaises(socket.timeout):
                c.getresponse()
            c.close()
            self.assertEqual(self.stored(), want, stored)
            # The held body lands once the stall ends, before the next case.
            for _ in range(300):
                if self.stored() == b"late body":
                    break
                time.sleep(0.1)
            self.assertEqual(self.stored(), b"late body")
            self.svc.request("PUT", self.path, self.data, self.cookie)

    def test_put_trickle_takes_the_body_at_its_rate(self):
        # A slow uplink: the send lasts at least size / rate on any machine,
        # and the content still arrives whole.
        body = bytes(range(256)) * 1200  # no "{" or "[" first: stored() would read it as JSON
        self.fault(transfer="PUT", path=self.fid, action="trickle", rate=100000)
        began = time.monotonic()
        got, _, _ = self.svc.request("PUT", self.path, body, self.cookie)
        self.assertEqual(got, 200)
        self.assertGreaterEqual(time.monotonic() - began, 2.5)
        self.assertEqual(self.stored(), body)

    def test_put_status_leaves_content(self):
        for status in (500, 404):
            self.fault(transfer="PUT", path=self.fid, status=status)
            got, _, _ = self.svc.request("PUT", self.path, b"other", self.cookie)
            self.assertEqual(got, status)
            self.assertEqual(self.stored(), self.data)

    def test_put_dropped_mid_body(self):
        self.fault(transfer="PUT", path=self.fid, action="drop", after_bytes=1000)
        with socket.create_connection((self.svc.host, self.svc.port), 10) as s:
            s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nCookie: valtoken=%s\r\n"
                       "Content-Length: 50000\r\n\r\n" % (self.path, self.token)).encode())
            s.sendall(b"y" * 2000)
            try:
                got = s.recv(100)
            except ConnectionResetError:
                got = b""
            self.assertEqual(got, b"")
        self.assertEqual(self.stored(), self.data)

    def test_complete_only_once_the_content_arrived(self):
        def complete(fid):
            got = self.svc.ok("getFile", self.ids() + [("fileid", fid)])["file"]
            return got["complete"], got["size"]
        fid = self.mkfile("declared.bin", size="5000")
        self.assertEqual(complete(fid), ("0", "5000"))
        path = "/svc/files/%s/%s/%s" % (self.dev, self.home, fid)
        # A body cut short and a refused one leave it incomplete.
        self.fault(transfer="PUT", path=fid, action="drop", after_bytes=1000)
        with socket.create_connection((self.svc.host, self.svc.port), 10) as s:
            s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nCookie: valtoken=%s\r\n"
                       "Content-Length: 5000\r\n\r\n" % (path, self.token)).encode())
            s.sendall(b"y" * 2000)
            try:
                s.recv(100)
            except ConnectionResetError:
                pass
        self.fault(transfer="PUT", path=fid, status=500)
        self.assertEqual(self.svc.request("PUT", path, b"z" * 5000, self.cookie)[0], 500)
        self.assertEqual(complete(fid), ("0", "5000"))
        # A thumbnail is not the content.
        self.assertEqual(self.svc.request("PUT", path + "/tn", b"t" * 10, self.cookie)[0], 200)
        self.assertEqual(complete(fid), ("0", "5000"))
        # Its content cannot be had: 404, not an empty body.
        self.assertEqual(self.svc.request("GET", path, None, self.cookie)[0], 404)
        self.assertEqual(self.svc.request("PUT", path, b"z" * 5000, self.cookie)[0], 200)
        self.assertEqual(complete(fid), ("1", "5000"))
        status, _, body = self.svc.request("GET", path, None, self.cookie)
        self.assertEqual((status, body), (200, b"z" * 5000))
        # Nothing to wait for: an empty file, and no entry for folders.  The
        # empty file is whole without a PUT: both readers give no bytes.
        empty = self.mkfile("empty.txt", size="0")
        self.assertEqual(complete(empty), ("1", "0"))
        empty_path = "/svc/files/%s/%s/%s" % (self.dev, self.home, empty)
        self.assertEqual(self.svc.request("GET", empty_path, None, self.cookie)[0:3:2], (200, b""))
        self.assertEqual(self.svc.control("GET", "content", query="?fileid=" + empty), b"")
        folder = self.svc.ok("createFile", self.ids() + [("filename", "D"), ("type", "1")])["file"]
        self.assertNotIn("complete", folder)

    def test_no_100_continue(self):
        for status, want in ((417, b"HTTP/1.1 417"), (0, None)):
            self.fault(transfer="PUT", action="no100", status=status)
            with socket.create_connection((self.svc.host, self.svc.port), 10) as s:
                s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nCookie: valtoken=%s\r\n"
                           "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n"
                           % (self.path, self.token)).encode())
                if want:
                    self.assertTrue(s.recv(4096).startswith(want))
                else:
                    s.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        s.recv(4096)
                    s.settimeout(10)
                    s.sendall(b"abc")
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        self.assertEqual(self.stored(), b"abc")

    def test_get_faults(self):
        self.fault(transfer="GET", status=500)
        self.assertEqual(self.svc.request("GET", self.path, headers=self.cookie)[0], 500)
        self.fault(transfer="GET", action="drop", after_bytes=100)
        c = self.svc.conn()
        c.request("GET", self.path, headers=self.cookie)
        r = c.getresponse()
        with self.assertRaises(http.client.IncompleteRead) as ctx:
            r.read()
        self.assertEqual(ctx.exception.partial, self.data[:100])
        c.close()
        self.fault(transfer="GET", action="trickle", rate=200000, chunk=1000)
        status, _, got = self.svc.request("GET", self.path,
                                          headers=dict(self.cookie, Range="bytes=10-"))
        self.assertEqual((status, got), (206, self.data[10:]))
        self.fault(transfer="GET", action="stall", seconds=3, after_bytes=10)
        c = http.client.HTTPConnection(self.svc.host, self.svc.port, timeout=0.5)
        c.request("GET", self.path, headers=self.cookie)
        r = c.getresponse()
        self.assertEqual(r.read(10), self.data[:10])
        with self.assertRaises(socket.timeout):
            r.read(10)
        c.close()


@unittest.skipUnless(have_curl(), "curl not installed")
class ResetTest(ServiceTest):
    def test_a_request_from_before_a_reset_finds_no_file_made_after_it(self):
        cookie = {"Cookie": "valtoken=%s;" % self.token}
        before = self.mkfile("old.bin", size="0")
        self.svc.control("POST", "reset", {})
        after = self.mkfile("new.bin", size="0")
        self.assertNotEqual(before, after)
        status, _, _ = self.svc.request("PUT", "/svc/files/%s/%s/%s" % (self.dev, self.home, before),
                                        b"late", cookie)
        self.assertEqual(status, 404)
        self.assertEqual(self.svc.control("GET", "content", query="?fileid=%s" % after), b"")


class CurlTransferTest(ServiceTest):
    def test_curl_upload_and_ranged_download(self):
        fid = self.mkfile("curl.bin")
        url = "%s/%s/%s/%s" % (self.svc.api.replace("/svc/api", "/svc/files"),
                               self.dev, self.home, fid)
        data = os.urandom(300000)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            with open(src, "wb") as fh:
                fh.write(data)
            # a file upload: curl sends Expect: 100-continue and waits for it
            out = subprocess.run(["curl", "-sS", "-f", "-T", src, "-b",
                                  "valtoken=" + self.token, "-H",
                                  "Expect: 100-continue", "-w", "%{http_code}", url],
                                 capture_output=True, text=True, check=True)
            self.assertEqual(out.stdout, "200")
            # a piped upload goes chunked
            subprocess.run(["curl", "-sS", "-f", "-T", "-", "-H", "X-QXVALTOKEN: " +
                            self.token, "-H", "Range: bytes=300000-", url],
                           input=b"tail", check=True)
            got = subprocess.run(["curl", "-sS", "-f", "-b", "valtoken=" + self.token,
                                  "-r", "299990-", url], capture_output=True, check=True)
            self.assertEqual(got.stdout, data[299990:] + b"tail")
            full = subprocess.run(["curl", "-sS", "-f", "-H", "X-QXVALTOKEN: " + self.token,
                                   url], capture_output=True, check=True)
            self.assertEqual(full.stdout, data + b"tail")
        puts = [e for e in self.svc.log(kind="files") if e["http_method"] == "PUT"]
        self.assertIn(["Expect", "100-continue"], puts[0]["headers"])
        self.assertIn(["Transfer-Encoding", "chunked"], puts[1]["headers"])
        import hashlib
        self.assertEqual(puts[0]["body_sha256"], hashlib.sha256(data).hexdigest())

    def test_curl_soap_call(self):
        from tools.devservice.tests.support import envelope, read_reply
        out = subprocess.run(["curl", "-sS", "-H", "SoapAction: getUser", "-H",
                              'Content-Type: text/xml; charset="utf-8"', "-H",
                              "Transfer-Encoding: chunked", "--data-binary", "@-",
                              self.svc.api],
                             input=envelope("getUser", [("valtoken", self.token)]),
                             capture_output=True, check=True)
        self.assertEqual(read_reply("getUser", out.stdout)["user"]["email"],
                         self.info["users"][0]["email"])
