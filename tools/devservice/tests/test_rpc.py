import base64
import hashlib
import http.client
import socket
import uuid

from tools.devservice.tests.support import (ServiceTest, envelope, chunked, items,
                                            read_reply)
from tools.devservice import pktm


def token_fields(token):
    """Independent reading of the 70-character session token."""
    raw = base64.b64decode(token.translate(str.maketrans("_-", "+/")) + "==")
    return len(token), raw[0], str(uuid.UUID(bytes=raw[4:20]))


class SessionTest(ServiceTest):
    def test_login_issues_a_token_of_the_user(self):
        user = self.info["users"][0]
        res = self.svc.ok("loginUser", [("email", user["email"]),
                                        ("password", self.svc.lines["password"])])
        length, kind, userid = token_fields(res["valtoken"])
        self.assertEqual((length, userid), (70, user["userid"]))
        self.assertIn(kind, (0xD2, 0xE4, 0x2F, 0x37))
        self.assertEqual(res["user"]["email"], user["email"])
        got = self.svc.ok("getUser", [("valtoken", res["valtoken"])])
        self.assertEqual(got["user"]["screenname"], user["screenname"])
        self.assertEqual(got["valtoken"], res["valtoken"])

    def test_login_refusals(self):
        email = self.info["users"][0]["email"]
        for args, code, text in [
                ([("email", email), ("password", "wrong")], 606, "Not authorized"),
                ([("email", "nobody@x"), ("password", "x")], 606, "Not authorized"),
                ([("email", email)], 600, "Invalid argument")]:
            self.assertFault("loginUser", args, code, text)

    def test_token_checks(self):
        revoked = self.svc.control("POST", "token", {"email": self.info["users"][0]["email"]})
        self.svc.control("POST", "revoke", revoked)
        bad_kind = "A" * 70   # decodes, but the kind byte is not a token kind
        for args, code, text in [
                ([], 606, "Not authorized"),
                ([("valtoken", "")], 606, "Not authorized"),
                ([("valtoken", self.token[:-1])], 826, "Invalid Token"),
                ([("valtoken", bad_kind)], 826, "Invalid Token"),
                ([("valtoken", self.token[:-1] + "*")], 826, "Invalid Token"),
                ([("valtoken", revoked["valtoken"])], 606, "Not authorized")]:
            self.assertFault("getUser", args, code, text)
            self.assertFault("listServices", args, code, text)

    def test_token_from_header_or_cookie(self):
        body = chunked(envelope("getUser", []))
        for headers in ({"X-QXVALTOKEN": self.token},
                        {"Cookie": "other=1; valtoken=%s;" % self.token}):
            headers["Transfer-Encoding"] = "chunked"
            status, _, data = self.svc.request("POST", "/svc/api", body, headers)
            self.assertEqual(status, 200, data)
            self.assertIn("email", read_reply("getUser", data)["user"])

    def test_owner_auth(self):
        res = self.svc.ok("getOwnerAuth", [])
        self.assertEqual(self.svc.ok("getUser", [("valtoken", res["valtoken"])])["user"]
                         ["email"], self.info["users"][0]["email"])
        self.svc.control("POST", "device", {"deviceid": self.dev, "online": "0"})
        self.assertFault("getOwnerAuth", [], 801, "No such device")


class CatalogueTest(ServiceTest):
    def test_device(self):
        res = self.svc.ok("getDevice", [("valtoken", self.token), ("deviceid", self.dev)])
        self.assertEqual(res["device"]["name"], "Dev Device")
        self.assertFault("getDevice", [("valtoken", self.token), ("deviceid", "nope")],
                         801, "No such device")

    def test_services_and_space(self):
        res = self.svc.ok("listServices", [("valtoken", self.token)])
        svcs = items(res["services"], "service")
        self.assertEqual(len(svcs), 3)
        by_name = {s["name"]: s for s in svcs}
        self.assertEqual(by_name["Legacy"]["version"], "3.1.0.0")
        self.assertEqual(by_name["Home"]["version"], "3.2.0.0")
        for s in svcs:
            self.assertTrue(s["type"].startswith("xqx:kestfs"))
            self.assertEqual(s["apiurl"], self.svc.api)
            self.assertEqual(s["fileurl"], self.svc.api.replace("/svc/api", "/svc/files"))
            self.assertEqual(s["online"], "1")
            self.assertEqual(len(s["version"].split(".")), 4)
            free, total = (int(x) for x in s["space"].split("/"))
            self.assertLessEqual(free, total)
        # free space, version and unlimited space are settings
        self.svc.control("POST", "service", {"serviceid": self.home, "free": 1234,
                                             "version": "2.5.0.0"})
        self.svc.control("POST", "service", {"serviceid": self.legacy, "total": None})
        args = [("valtoken", self.token), ("deviceid", self.dev)]
        home = self.svc.ok("getService", args + [("serviceid", self.home)])["service"]
        self.assertEqual(home["space"].split("/")[0], "1234")
        self.assertEqual(home["version"], "2.5.0.0")
        legacy = self.svc.ok("getService", args + [("serviceid", self.legacy)])["service"]
        self.assertNotIn("space", legacy)
        self.assertFault("getService", args + [("serviceid", "nope")], 802,
                         "No such service")

    def test_space_follows_stored_content(self):
        args = [("valtoken", self.token), ("deviceid", self.dev), ("serviceid", self.home)]
        before = int(self.svc.ok("getService", args)["service"]["space"].split("/")[0])
        self.svc.control("POST", "seed", {"serviceid": self.home, "path": "a.bin",
                                          "data": "x" * 1000})
        after = int(self.svc.ok("getService", args)["service"]["space"].split("/")[0])
        self.assertEqual(before - after, 1000)

    def test_shared_albums(self):
        res = self.svc.ok("listAlbums", [("shared", "1"), ("valtoken", self.token)])
        albums = items(res["albums"], "album")
        self.assertEqual(len(albums), 1)
        root = albums[0]["root"]
        for key in ("deviceid", "serviceid", "fileid", "apiurl", "name", "version", "space"):
            self.assertIn(key, root)
        self.assertEqual(root["type"], "1")
        self.assertEqual(albums[0]["perms"], "0")

    def test_stat_fs(self):
        self.svc.control("POST", "service", {"serviceid": self.home, "total": 8192 * 4096,
                                             "free": 100 * 4096})
        res = self.svc.ok("statFS", self.ids())
        self.assertEqual({k: res[k] for k in ("bsize", "blocks", "bfree")},
                         {"bsize": "4096", "blocks": "8192", "bfree": "100"})
        for key in ("namelen", "files", "ffree"):
            self.assertLess(int(res[key]), 1 << 32)

    def test_upgrade_check_on_update_url(self):
        args = [("product", "kestrune"), ("sku", "VQBROWSER"), ("hwversion", "MAC"),
                ("swversion", "4.5.5.27"), ("osversion", "Mac OS X 10.9.5"),
                ("fsversion", "0.0"), ("nid", "")]
        self.assertNotIn("upgurl", self.svc.ok("checkUpgrade", args, path="/svc/xconnect"))
        self.svc.control("POST", "upgrade", {"version": "4.5.10.0", "url": "http://u/x.dmg"})
        res = self.svc.ok("checkUpgrade", args, path="/svc/xconnect")
        self.assertEqual(res["upgurl"], "http://u/x.dmg")
        self.svc.control("POST", "upgrade", {"version": "4.5.5.27"})
        self.assertNotIn("upgurl", self.svc.ok("checkUpgrade", args, path="/svc/xconnect"))

    def test_go_url(self):
        res = self.svc.ok("generateGoURL", [("valtoken", self.token), ("path", "/view?help=1")])
        self.assertTrue(res["gourl"].startswith(self.svc.api.rsplit("/svc/", 1)[0]))
        self.assertNotIn(self.token, res["gourl"])
        path = "/" + res["gourl"].split("/", 3)[3]
        status, _, page = self.svc.request("GET", path)
        self.assertEqual((status, page.decode()), (200, "user=%s\npath=/view?help=1\n"
                                                   % self.info["users"][0]["email"]))
        self.assertEqual(self.svc.request("GET", path)[0], 404)
        self.assertFault("generateGoURL", [("valtoken", self.token)], 600, "Invalid argument")


class FileTreeTest(ServiceTest):
    def test_create_and_get_keeps_every_argument(self):
        meta = [("origin", "host"), ("type", "0"), ("size", "3145728"),
                ("mtime", "1341065109000"), ("mimetype", "image/jpeg"),
                ("EXIF-Make", "Canon"), ("EXIF-Model", "A & <B>"), ("title", " spaced "),
                ("ctime", "1341065100000"), ("origtime", "1341065100000")]
        res = self.svc.ok("createFile", self.ids() + [("filename", "IMG_0001.JPG")] + meta)
        fid = res["file"]["fileid"]
        for args in (self.ids() + [("fileid", fid)],
                     self.ids() + [("parentid", "0"), ("filename", "IMG_0001.JPG")],
                     self.ids() + [("filename", "IMG_0001.JPG")]):
            f = self.svc.ok("getFile", args)["file"]
            self.assertEqual(f["fileid"], fid)
            self.assertEqual((f["name"], f["filename"], f["size"], f["mtime"], f["ctime"]),
                             ("IMG_0001.JPG", "IMG_0001.JPG", "3145728", "1341065109000",
                              "1341065100000"))
            self.assertEqual((f["EXIF-Make"], f["EXIF-Model"], f["origin"], f["mimetype"]),
                             ("Canon", "A & <B>", "host", "image/jpeg"))
            self.assertEqual(f["type"], "0")
        tree = self.svc.control("GET", "tree", query="?serviceid=" + self.home)["files"]
        self.assertIn(fid, [f["fileid"] for f in tree])

    def test_create_refusals(self):
        self.mkfile("a.txt")
        self.svc.control("POST", "service", {"serviceid": self.home, "free": 10})
        for name, extra, code, text in [
                ("x" * 256, [], 812, "Name too long"),
                ("a/b", [], 822, "Invalid name"),
                ("..", [], 822, "Invalid name"),
                ("", [], 600, "Invalid argument"),
                ("big.bin", [("size", "11")], 817, "Insufficient Space or Too Big"),
                ("c.txt", [("parentid", "999999")], 804, "No such file")]:
            self.assertFault("createFile", self.ids() + [("filename", name), ("type", "0")]
                             + extra, code, text)
        self.assertFault("createFile", self.ids(), 600, "Invalid argument")

    def test_a_second_entry_of_a_name_is_refused_and_replaces_nothing(self):
        old = self.mkfile("a.txt")
        self.svc.ok("createFile", self.ids() + [("filename", "F"), ("type", "1")])
        for name, ftype in [("a.txt", "0"), ("a.txt", "1"), ("F", "0"), ("F", "1")]:
            self.assertFault("createFile", self.ids() + [("filename", name), ("type", ftype)],
                             808, "File Exists")
        tree = self.svc.control("GET", "tree", query="?serviceid=" + self.home)["files"]
        self.assertEqual([f["fileid"] for f in tree if f.get("name") == "a.txt"], [old])
        # The same name in another folder is another entry.
        folder = self.svc.ok("getFile", self.ids() + [("filename", "F"), ("type", "1")])["file"]["fileid"]
        self.svc.ok("createFile", self.ids() + [("parentid", folder), ("filename", "a.txt"), ("type", "0")])

    def test_overwrite_replaces_a_file_and_nothing_else(self):
        old = self.mkfile("a.txt")
        self.svc.ok("createFile", self.ids() + [("filename", "F"), ("type", "1")])
        # Over a folder, or as a folder, "overwrite" changes nothing.
        for name, ftype in [("F", "0"), ("a.txt", "1")]:
            self.assertFault("createFile", self.ids() + [("filename", name), ("type", ftype),
                                                         ("overwrite", "1")], 808, "File Exists")
        new = self.svc.ok("createFile", self.ids() + [("filename", "a.txt"), ("type", "0"),
                                                      ("overwrite", "1")])["file"]
        tree = self.svc.control("GET", "tree", query="?serviceid=" + self.home)["files"]
        self.assertEqual([f["fileid"] for f in tree if f.get("name") == "a.txt"], [new["fileid"]])
        self.assertNotEqual(new["fileid"], old)
        self.assertNotIn("overwrite", new)

    def test_folders_and_lookup_by_type(self):
        folder = self.svc.ok("createFile", self.ids() + [("parentid", "0"), ("filename", "Photos"),
                                                         ("type", "1")])["file"]
        self.assertEqual(folder["type"], "1")
        self.assertFault("createFile", self.ids() + [("parentid", "0"), ("filename", "Photos"),
                                                     ("type", "1")], 808, "File Exists")
        got = self.svc.ok("getFile", self.ids() + [("parentid", "0"), ("filename", "Photos"),
                                                   ("type", "1")])
        self.assertEqual(got["file"]["fileid"], folder["fileid"])
        self.mkfile("notes", parent="0")
        self.assertFault("getFile", self.ids() + [("parentid", "0"), ("filename", "notes"),
                                                  ("type", "1")], 804, "No such file")
        root = self.svc.ok("getFile", self.ids() + [("fileid", "0")])["file"]
        self.assertEqual((root["fileid"], root["name"], root["type"]), ("0", ".", "1"))
        # the drive asks for a top-level entry with an empty parent id
        got = self.svc.ok("getFile", self.ids() + [("parentid", ""), ("filename", "Photos")])
        self.assertEqual(got["file"]["fileid"], folder["fileid"])

    def test_relative_path_lookup_only_on_older_services(self):
        for sid in (self.home, self.legacy):
            parent = "0"
            for part in ("Photos", "2012", "05"):
                parent = self.svc.ok("createFile", self.ids(sid) + [
                    ("parentid", parent), ("filename", part), ("type", "1")])["file"]["fileid"]
            args = self.ids(sid) + [("parentid", "0"), ("filename", "Photos/2012/05")]
            if sid == self.legacy:
                self.assertEqual(self.svc.ok("getFile", args)["file"]["fileid"], parent)
            else:
                self.assertFault("getFile", args, 804, "No such file")
        self.assertFault("getFile", self.ids(self.legacy) + [
            ("parentid", "0"), ("filename", "Photos/2013")], 804, "No such file")

    def test_seed_unchecked_names_and_omitted_fields(self):
        f = self.svc.control("POST", "seed", {"serviceid": self.home, "names": ["..", ".", "x"],
                                              "data": "abc", "omit": ["size", "mtime"]})
        self.assertNotIn("size", f)
        self.assertNotIn("mtime", f)
        top = self.svc.ok("getFile", self.ids() + [("parentid", "0"), ("filename", "..")])["file"]
        self.assertEqual((top["name"], top["type"]), ("..", "1"))
        res = self.svc.ok("listFiles", self.ids() + [("parentid", top["fileid"]), ("showhidden", "1")])
        mid = items(res["files"], "file")[0]
        self.assertEqual(mid["name"], ".")
        got = self.svc.ok("getFile", self.ids() + [("fileid", f["fileid"])])["file"]
        self.assertEqual((got["name"], got["parentid"]), ("x", mid["fileid"]))
        self.assertNotIn("size", got)

    def test_list_paging(self):
        names = ["f%03d" % i for i in range(120)]
        for n in names:
            self.svc.control("POST", "seed", {"serviceid": self.home, "path": "d/" + n})
        self.svc.control("POST", "seed", {"serviceid": self.home, "path": "d/.hidden"})
        d = self.svc.ok("getFile", self.ids() + [("filename", "d")])["file"]["fileid"]
        base = self.ids() + [("parentid", d)]
        # the walk: pageoffset pages of maxcount, count = entries in the page
        seen, counts = [], []
        for page in range(3):
            res = self.svc.ok("listFiles", base + [("maxcount", "50"),
                                                   ("pageoffset", str(page))])
            counts.append(res["count"])
            seen += [f["name"] for f in items(res["files"], "file")]
        self.assertEqual(counts, ["50", "50", "20"])
        self.assertEqual(seen, names)
        # the drive: offset, showhidden, omitcount; count 0 on the last page
        seen, counts = [], []
        for offset in (0, 50, 100):
            res = self.svc.ok("listFiles", base + [
                ("offset", str(offset)), ("maxcount", "50"), ("showhidden", "1"),
                ("omitcount", "1")])
            counts.append(res["count"])
            seen += [f["name"] for f in items(res["files"], "file")]
        self.assertEqual(counts, ["50", "50", "0"])
        self.assertEqual(seen, [".hidden"] + names)
        entry = items(res["files"], "file")[-1]
        for key in ("type", "fileid", "name", "size", "mtime", "ctime"):
            self.assertIn(key, entry)
        empty = self.svc.ok("listFiles", base + [("offset", "500"), ("maxcount", "50")])
        self.assertEqual((empty["count"], items(empty["files"], "file")), ("0", []))
        self.assertFault("listFiles", base + [("maxcount", "x")], 600, "Invalid argument")

    def test_move_update_remove(self):
        a = self.svc.ok("createFile", self.ids() + [("filename", "A"), ("type", "1")])["file"]
        b = self.svc.ok("createFile", self.ids() + [("parentid", a["fileid"]), ("filename", "B"),
                                                    ("type", "1")])["file"]
        f = self.mkfile("f.txt", parent=b["fileid"])
        self.mkfile("g.txt")
        moved = self.svc.ok("moveFile", self.ids() + [("fileid", f), ("parentid", "0"),
                                                      ("filename", "h.txt")])["file"]
        self.assertEqual((moved["parentid"], moved["name"]), ("0", "h.txt"))
        self.assertFault("moveFile", self.ids() + [("fileid", f), ("parentid", "0"),
                                                   ("filename", "g.txt")], 808, "File Exists")
        self.assertFault("moveFile", self.ids() + [("fileid", a["fileid"]),
                                                   ("parentid", b["fileid"]),
                                                   ("filename", "A")], 600, "Invalid argument")
        upd = self.svc.ok("updateFile", self.ids() + [("fileid", f), ("mtime", "1000")])
        self.assertEqual(upd["file"]["mtime"], "1000")
        upd = self.svc.ok("updateFile", self.ids() + [("fileid", f), ("ctime", "999")])
        self.assertEqual(upd["file"]["ctime"], "999")
        self.svc.control("POST", "service", {"serviceid": self.home, "free": 100})
        self.assertFault("updateFile", self.ids() + [("fileid", f), ("fsize", "101")],
                         817, "Insufficient Space or Too Big")
        upd = self.svc.ok("updateFile", self.ids() + [("fileid", f), ("fsize", "100")])
        self.assertEqual(upd["file"]["size"], "100")
        self.assertFault("updateFile", self.ids() + [("fileid", f)], 600, "Invalid argument")
        self.assertFault("removeFile", self.ids() + [("fileid", a["fileid"]),
                                                     ("recurse", "0")], 814, "Failed to delete")
        self.svc.ok("removeFile", self.ids() + [("fileid", a["fileid"]), ("recurse", "1")])
        self.assertFault("getFile", self.ids() + [("fileid", b["fileid"])], 804, "No such file")
        self.svc.ok("removeFile", self.ids() + [("fileid", f)])
        self.assertFault("removeFile", self.ids() + [("fileid", f)], 804, "No such file")

    def test_offline_service(self):
        self.svc.control("POST", "service", {"serviceid": self.home, "online": "0"})
        self.assertFault("listFiles", self.ids() + [("parentid", "0")], 807, "Storage offline")


class WireTest(ServiceTest):
    def test_bad_input_answers_faults_and_keeps_serving(self):
        cases = [(b"<not xml", 600, "Invalid argument"),
                 (b"\xff\xfe garbage", 600, "Invalid argument"),
                 (b'<?xml version="1.0"?><a/>', 600, "Invalid argument"),
                 (envelope("noSuchMethod", []), 602, "Not implemented"),
                 (envelope("getService", [("valtoken", self.token)]), 600, "Invalid argument")]
        for body, code, text in cases:
            status, _, data = self.svc.request("POST", "/svc/api", body,
                                               {"Content-Type": "text/xml"})
            self.assertEqual(status, 500)
            fault = read_reply("x", data)
            self.assertEqual((fault["errorCode"], fault["errorDescription"]), (str(code), text))
        # broken framing and raw garbage on the socket
        for raw in (b"POST /svc/api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                    b"\x00\x01\x02 garbage\r\n\r\n",
                    b"POST /svc/api HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"):
            with socket.create_connection((self.svc.host, self.svc.port), 5) as s:
                s.sendall(raw)
                s.recv(4096)
        self.assertTrue(self.svc.alive())
        self.svc.ok("getUser", [("valtoken", self.token)])

    def test_request_log_records_what_was_sent(self):
        self.svc.ok("createFile", self.ids() + [("filename", "x"), ("type", "0"),
                                                ("EXIF-Make", "Nikon")])
        body = envelope("loginUser", [("email", "a@b"), ("password", "secret")])
        self.svc.request("POST", "/svc/api", chunked(body, 7),
                         {"Transfer-Encoding": "chunked", "SoapAction": "loginUser"})
        create = self.svc.log(method="createFile")[-1]
        self.assertEqual([a[0] for a in create["args"]],
                         ["valtoken", "deviceid", "serviceid", "filename", "type", "EXIF-Make"])
        self.assertEqual(create["args"][5], ["EXIF-Make", "Nikon"])
        login = self.svc.log(method="loginUser")[-1]
        self.assertEqual(login["body_sha256"], hashlib.sha256(body).hexdigest())
        self.assertIn(["SoapAction", "loginUser"], login["headers"])
        self.assertEqual(login["args"][1], ["password", "XXXXXXXXXXXX"])
        self.assertEqual(login["fault"], 606)

    def test_injected_faults(self):
        self.svc.control("POST", "faults", {"method": "createFile", "code": 817,
                                            "args": {"filename": "b"}})
        self.mkfile("a")
        self.assertFault("createFile", self.ids() + [("filename", "b")], 817,
                         "Insufficient Space or Too Big")
        self.mkfile("b")   # the fault was for one call only
        self.svc.control("POST", "faults", {"method": "getUser", "status": 404, "times": 2})
        for _ in range(2):
            status, _, data = self.svc.request("POST", "/svc/api", envelope(
                "getUser", [("valtoken", self.token)]))
            self.assertEqual((status, data), (404, b""))
        self.svc.ok("getUser", [("valtoken", self.token)])
        self.svc.control("POST", "faults", {"method": "getUser", "code": 801,
                                            "context": "ctx text"})
        res = self.assertFault("getUser", [("valtoken", self.token)], 801, "No such device")
        self.assertEqual(res["errorContext"], "ctx text")
        # A fault the client has no name for, in the service's own words.
        self.svc.control("POST", "faults", {"method": "getUser", "code": 899,
                                            "text": "Daily quota reached"})
        self.assertFault("getUser", [("valtoken", self.token)], 899, "Daily quota reached")

    def test_canned_reply_and_service_urls(self):
        self.svc.control("POST", "faults", {"method": "listFiles", "action": "reply",
                                            "result": {"count": "50", "files": []}})
        res = self.svc.ok("listFiles", self.ids() + [("parentid", "0")])
        self.assertEqual(res["count"], "50")
        self.assertIn(res["files"], ([], "", None))
        self.assertEqual(self.svc.log(method="listFiles")[-1]["injected"], True)
        self.svc.control("POST", "service", {"serviceid": self.home, "fileurl": None,
                                             "apiurl": "http://example.test/svc/api"})
        svc = self.svc.ok("getService", self.ids())["service"]
        self.assertNotIn("fileurl", svc)
        self.assertEqual(svc["apiurl"], "http://example.test/svc/api")

    def test_injected_transport_faults(self):
        body = envelope("listServices", [("valtoken", self.token)])
        self.svc.control("POST", "faults", {"method": "listServices", "action": "drop"})
        c = self.svc.conn()
        c.request("POST", "/svc/api", body)
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        with self.assertRaises(http.client.IncompleteRead):
            r.read()
        c.close()
        self.svc.control("POST", "faults", {"method": "listServices", "action": "trickle",
                                            "rate": 4000, "chunk": 100})
        status, _, data = self.svc.request("POST", "/svc/api", body)
        self.assertEqual(len(items(read_reply("listServices", data)["services"], "service")), 3)
        self.svc.control("POST", "faults", {"method": "listServices", "action": "stall",
                                            "seconds": 3})
        c = http.client.HTTPConnection(self.svc.host, self.svc.port, timeout=0.5)
        c.request("POST", "/svc/api", body)
        with self.assertRaises(socket.timeout):
            c.getresponse()
        c.close()
        self.svc.ok("getUser", [("valtoken", self.token)])


class BinaryFormTest(ServiceTest):
    def test_codec_matches_the_documented_bytes(self):
        fields = [(1, pktm.UINT, 300), (2, pktm.SINT, -2), (3, pktm.STR, b"hi")]
        self.assertEqual(pktm.encode_fields(fields).hex(), "08ac021103" "1c026869")
        self.assertEqual(pktm.encode_map([("a", "1"), ("b", "2")]).hex(),
                         "04036d61700c0161140131" "1c0162240132")
        self.assertEqual(pktm.encode_map([("m", [("x", "y")])]).hex(),
                         "04036d61700c016d150b04036d61700c0178140179")
        self.assertEqual(pktm.decode_map(bytes.fromhex("04036d61700c0161140131")),
                         [("a", "1")])
        for v in (0, -1, 1, -2, -(1 << 63), (1 << 63) - 1):
            self.assertEqual(pktm.decode_fields(pktm.encode_fields([(9, pktm.SINT, v)])),
                             [(9, pktm.SINT, v)])

    def post(self, method, pairs, path="/svc/pktm/"):
        body = pktm.encode_map(pairs)
        status, headers, data = self.svc.request(
            "POST", path + method, chunked(body, 5),
            {"Content-Type": "application/octet-stream", "Transfer-Encoding": "chunked"})
        return status, pktm.decode_map(data) if data else []

    def test_binary_round_trip_and_fault(self):
        status, res = self.post("getUser", [("valtoken", self.token)])
        self.assertEqual(status, 200)
        user = dict(dict(res)["user"])
        self.assertEqual(user["email"], self.info["users"][0]["email"])
        status, res = self.post("listServices", [("valtoken", self.token)])
        services = dict(res)["services"]
        self.assertEqual(len(services), 3)
        self.assertIn(("name", "Home"), services[0])
        status, res = self.post("getUser", [("valtoken", "bad")])
        self.assertEqual(status, 500)
        self.assertEqual(dict(res)["errorCode"], "826")
        self.assertEqual(dict(res)["errorDescription"], "Invalid Token")
        ids = [("valtoken", self.token), ("deviceid", self.dev), ("serviceid", self.home)]
        status, res = self.post("createFile", ids + [("filename", [("x", "y")])])
        self.assertEqual((status, dict(res)["errorCode"]), (500, "600"))
        status, res = self.post("createFile", ids + [("filename", "n"), ("a b", "x")])
        self.assertEqual((status, dict(res)["errorCode"]), (500, "600"))
        status, res = self.post("createFile", ids + [("filename", "n"), ("title", "t")])
        self.assertEqual(dict(dict(res)["file"])["title"], "t")
        status, _, data = self.svc.request("POST", "/svc/pktm/getUser", b"\x04\x03xyz")
        self.assertEqual(status, 500)
        self.assertTrue(self.svc.alive())
