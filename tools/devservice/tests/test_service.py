import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from tools.devservice.tests.support import (Service, ServiceTest, envelope, have_curl,
                                            read_reply)


class ConcurrencyTest(ServiceTest):
    def test_four_clients_while_one_request_stalls(self):
        self.svc.control("POST", "faults", {"method": "getDevice", "action": "stall",
                                            "seconds": 30})
        stalled = self.svc.conn()
        stalled.request("POST", "/svc/api", envelope("getDevice", [
            ("valtoken", self.token), ("deviceid", self.dev)]))
        errors = []

        def client(n):
            try:
                conn = self.svc.conn()   # one keep-alive connection per client
                for i in range(10):
                    name = "c%d-%d" % (n, i)
                    fid = self.svc.ok("createFile", self.ids() + [
                        ("filename", name), ("type", "0")], conn=conn)["file"]["fileid"]
                    got = self.svc.ok("getFile", self.ids() + [("fileid", fid)], conn=conn)
                    if got["file"]["name"] != name:
                        errors.append(got)
                conn.close()
            except Exception as exc:  # reported below
                errors.append(exc)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        res = self.svc.ok("listFiles", self.ids() + [("parentid", "0"), ("maxcount", "500")])
        self.assertEqual(res["count"], "40")
        stalled.close()


def token_userid(token):
    import uuid
    raw = base64.b64decode(token.translate(str.maketrans("_-", "+/")) + "==")
    return str(uuid.UUID(bytes=raw[4:20]))


class StartTest(unittest.TestCase):
    def test_printed_lines_and_defaults(self):
        svc = Service("--password", "s3cret")
        try:
            self.assertTrue(svc.api.startswith("http://127.0.0.1:"))
            self.assertTrue(svc.api.endswith("/svc/api"))
            self.assertEqual(svc.lines["password"], "s3cret")
            self.assertEqual(len(svc.token), 70)
            info = svc.control("GET", "info")
            self.assertEqual((len(info["users"]), len(info["devices"]),
                              len(info["services"])), (1, 1, 3))
            res = svc.ok("loginUser", [("email", svc.lines["email"]), ("password", "s3cret")])
            self.assertEqual(len(res["valtoken"]), 70)
        finally:
            svc.stop()

    def test_config_file(self):
        cfg = {"users": [{"userid": "11111111-2222-4333-8444-555555555555",
                          "email": "a@test", "password": "pw-a"}],
               "devices": [{"deviceid": "dev-a", "name": "A", "owner": "a@test"}],
               "services": [{"serviceid": "svc-a", "deviceid": "dev-a", "name": "Old",
                             "version": "2.5.0.0", "total": None}],
               "albums": [], "owner_device": "dev-a", "agent": {}}
        with tempfile.NamedTemporaryFile("w", suffix=".json") as fh:
            json.dump(cfg, fh)
            fh.flush()
            svc = Service("--config", fh.name)
        try:
            self.assertEqual(svc.lines["email"], "a@test")
            res = svc.ok("listServices", [("valtoken", svc.token)])
            self.assertEqual((res["services"]["service"]["version"],
                              "space" in res["services"]["service"]), ("2.5.0.0", False))
            self.assertEqual(token_userid(svc.token), "11111111-2222-4333-8444-555555555555")
        finally:
            svc.stop()

    def test_state_folder_survives_a_restart(self):
        folder = tempfile.mkdtemp()
        try:
            svc = Service("--state", folder)
            token = svc.token
            info = svc.control("GET", "info")
            sid = info["services"][0]["serviceid"]
            dev = info["devices"][0]["deviceid"]
            ids = [("valtoken", token), ("deviceid", dev), ("serviceid", sid)]
            fid = svc.ok("createFile", ids + [("filename", "kept.txt"), ("type", "0"),
                                              ("title", "T")])["file"]["fileid"]
            path = "/svc/files/%s/%s/%s" % (dev, sid, fid)
            svc.request("PUT", path, b"persisted", {"X-QXVALTOKEN": token})
            svc.stop()
            with open(os.path.join(folder, "requests.jsonl")) as fh:
                logged = [json.loads(line) for line in fh]
            self.assertIn("createFile", [e.get("method") for e in logged])
            with open(os.path.join(folder, "state.json")) as fh:
                state = fh.read()
            self.assertNotIn("kestrune-dev", state)   # passwords only as hashes
            svc = Service("--state", folder)
            self.assertEqual(svc.token, token)
            f = svc.ok("getFile", ids + [("fileid", fid)])["file"]
            self.assertEqual((f["name"], f["title"], f["size"]), ("kept.txt", "T", "9"))
            self.assertEqual(svc.request("GET", path, headers={"X-QXVALTOKEN": token})[2],
                             b"persisted")
            svc.stop()
        finally:
            shutil.rmtree(folder)


class TLSTest(unittest.TestCase):
    """The test makes its own CA and server certificate with openssl."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        t = lambda name: os.path.join(cls.tmp, name)
        run = lambda *a: subprocess.run(["openssl"] + list(a), check=True,
                                        capture_output=True)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", t("ca.key"),
            "-out", t("ca.pem"), "-days", "2", "-subj", "/CN=test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", t("srv.key"), "-out",
            t("srv.csr"), "-subj", "/CN=127.0.0.1")
        with open(t("ext"), "w") as fh:
            fh.write("subjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", t("srv.csr"), "-CA", t("ca.pem"), "-CAkey", t("ca.key"),
            "-CAcreateserial", "-out", t("srv.pem"), "-days", "2", "-extfile", t("ext"))
        cls.ca = t("ca.pem")
        cls.svc = Service("--tls-cert", t("srv.pem"), "--tls-key", t("srv.key"),
                          "--tls-port", "0")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp)

    def test_owner_auth_over_tls(self):
        secure = self.svc.lines["secure"]
        self.assertTrue(secure.startswith("https://127.0.0.1:"))
        port = int(secure.split(":")[2].split("/")[0])
        ctx = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
        conn.request("POST", "/svc/api", envelope("getOwnerAuth", []),
                     {"SoapAction": "getOwnerAuth"})
        token = read_reply("getOwnerAuth", conn.getresponse().read())["valtoken"]
        self.assertEqual(len(token), 70)
        conn.request("POST", "/svc/api", envelope("getUser", [("valtoken", token)]))
        self.assertIn("email", read_reply("getUser", conn.getresponse().read())["user"])
        conn.close()
        untrusting = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                 context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLError):
            untrusting.request("GET", "/")
        untrusting.close()
        # the control endpoint is not offered on the secure listener
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
        conn.request("GET", "/_control/info")
        self.assertEqual(conn.getresponse().status, 404)
        self.assertEqual(self.svc.log()[-1]["listener"], "tls")

    def test_a_throwaway_ca_goes_with_the_service(self):
        svc = Service("--tls-auto")
        try:
            folder = os.path.dirname(svc.lines["cafile"])
            self.assertTrue(os.path.isfile(os.path.join(folder, "ca.key")))
        finally:
            svc.stop()
        self.assertEqual(svc.proc.returncode, 0)
        self.assertFalse(os.path.exists(folder))

    @unittest.skipUnless(have_curl(), "curl not installed")
    def test_curl_login_over_tls(self):
        out = subprocess.run(["curl", "-sS", "--cacert", self.ca, "--data-binary", "@-",
                              self.svc.lines["secure"]],
                             input=envelope("loginUser", [
                                 ("email", self.svc.lines["email"]),
                                 ("password", self.svc.lines["password"])]),
                             capture_output=True, check=True)
        self.assertEqual(len(read_reply("loginUser", out.stdout)["valtoken"]), 70)


@unittest.skipUnless(have_curl(), "curl not installed")
class AgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.sock = os.path.join(cls.tmp, "xqxzvagent")
        cls.svc = Service("--agent-socket", cls.sock)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.tmp)

    def call(self, method):
        out = subprocess.run(["curl", "-sS", "--unix-socket", self.sock, "--data-binary",
                              "@-", "http://xqxlxqxzvagent/svc/zvactrl"],
                             input=envelope(method, []), capture_output=True, check=True)
        return read_reply(method, out.stdout)

    def test_get_status(self):
        dev = self.svc.control("GET", "info")["devices"][0]["deviceid"]
        self.assertEqual(self.call("getStatus")["deviceid"], dev)
        self.svc.control("POST", "agent", {"deviceid": None})
        self.assertEqual(self.call("getStatus"), {})
        self.assertEqual(self.call("getUser")["errorCode"], "602")

    def test_socket_removed_at_exit(self):
        svc = Service("--agent-socket", self.sock + "2")
        self.assertTrue(os.path.exists(self.sock + "2"))
        svc.stop()
        self.assertFalse(os.path.exists(self.sock + "2"))


class PartnerTest(ServiceTest):
    def post(self, doc, **headers):
        h = {"AppID": base64.b64encode(b"i" * 129).decode(),
             "AppPassword": base64.b64encode(b"p" * 129).decode(),
             "Content-Type": "application/json"}
        h.update(headers)
        body = json.dumps(doc, separators=(",", ":")).encode()
        status, _, data = self.svc.request("POST", "/TarkoCloud/LogIn", body, h)
        return status, json.loads(data)

    def test_partner_sign_in(self):
        good = {"UserName": self.svc.lines["email"],
                "UserPassword": self.svc.lines["password"], "AppID": "KST",
                "AppPassword": "1234", "Origin": "KESTRUNE"}
        status, answer = self.post(good)
        self.assertEqual(status, 200, answer)
        self.svc.ok("getUser", [("valtoken", answer["valtoken"])])
        for change, headers, want in [({"UserPassword": "wrong"}, {}, 401),
                                      ({"AppID": "KS1"}, {}, 400),
                                      ({"AppPassword": "12345"}, {}, 400),
                                      ({"Origin": "x"}, {}, 400),
                                      ({}, {"AppID": "short"}, 403)]:
            doc = dict(good, **change)
            self.assertEqual(self.post(doc, **headers)[0], want, (change, headers))
        entry = self.svc.log(kind="partner")[0]
        self.assertIn(["UserPassword", "XXXXXXXXXXXX"], entry["args"])
        self.assertIn(["AppID", "KST"], entry["args"])

    def test_scripted_status(self):
        self.svc.control("POST", "faults", {"transfer": "POST", "path": "/TarkoCloud", "status": 300})
        h = {"AppID": base64.b64encode(b"i" * 129).decode(),
             "AppPassword": base64.b64encode(b"p" * 129).decode(),
             "Content-Type": "application/json"}
        status, _, data = self.svc.request("POST", "/TarkoCloud/LogIn", b"{}", h)
        self.assertEqual((status, data), (300, b""))
        self.assertEqual(self.post({})[0], 400, "the rule fires once")

    def test_sign_in_leaves_transfer_rules_it_cannot_carry_out(self):
        self.svc.control("POST", "faults", {"transfer": "*", "action": "drop"})
        self.assertEqual(self.post({})[0], 400)
        self.assertEqual([r["action"] for r in self.svc.control("GET", "faults")["faults"]], ["drop"])
