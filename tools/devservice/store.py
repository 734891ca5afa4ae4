"""Users, tokens, devices, services and file trees of the emulated service.

Every public method takes the store lock, so the threaded server can call
them from any handler thread.  With a state folder every change is written
back (state.json plus one file per content stream) so a run can be
inspected afterwards; without one everything lives in memory.  The writes
happen after the store lock is released (other clients never wait behind a
disk), in the order the changes were made.  The folder is the owner's only
(0700) and every state file is 0600: it holds tokens and password hashes.
"""

import base64
import collections
import copy
import hashlib
import hmac
import json
import os
import re
import secrets
import threading
import time
import uuid

ERROR_TEXTS = {
    400: "Unspecified client error", 500: "Unspecified server error",
    600: "Invalid argument", 601: "Out of range", 602: "Not implemented",
    606: "Not authorized", 607: "Timeout Occurred",
    608: "A temporary failure occurred", 800: "No such user",
    801: "No such device", 802: "No such service", 803: "No such album",
    804: "No such file", 805: "Permission denied", 806: "Not available",
    807: "Storage offline", 808: "File Exists",
    809: "Named file does not exist", 810: "User record already exists",
    811: "User hasn't validate email", 812: "Name too long",
    813: "Password not set", 814: "Failed to delete", 815: "Service Expired",
    816: "Service Needs Setup", 817: "Insufficient Space or Too Big",
    818: "Request is not supported",
    819: "Failed to provision requested feature",
    820: "Necessary feature is not provisioned",
    821: "Active Copy already exists", 822: "Invalid name",
    823: "Printer Driver Unknown",
    824: "Not Authorized for Google Cloud Print", 825: "Limit Reached",
    826: "Invalid Token", 827: "Not Subscribed to Necessary Plan",
    828: "Billing Service Failure", 829: "Billing Service Account Failure",
    830: "Billing settings don't allow merge",
    831: "Trial not allowed on this account", 890: "Upload is still pending",
}

TOKEN_KINDS = (0xD2, 0xE4, 0x2F, 0x37)
STREAMS = ("", "pv", "tn", "st")
STREAM_KEYS = {"pv": "preview", "tn": "thumbnail", "st": "stream"}
MAX_NAME_BYTES = 255
XML_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9._-]*$")

DEFAULT_PASSWORD = "kestrune-dev"

# A ranged write or a new size may reach this far past the stored end: a
# resumed upload starts at the end, and a gap is zero-filled in memory.
MAX_GAP = 16 * 1024 * 1024

DEFAULT_CONFIG = {
    "users": [{
        "userid": "6b1f3c2a-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "email": "dev@kestrune.test",
        "screenname": "Dev User",
        "password": DEFAULT_PASSWORD,
    }],
    "devices": [{
        "deviceid": "d0000000-0000-4000-8000-000000000001",
        "name": "Dev Device",
        "owner": "dev@kestrune.test",
        "online": "1",
    }],
    "services": [
        {"serviceid": "50000000-0000-4000-8000-000000000001",
         "deviceid": "d0000000-0000-4000-8000-000000000001",
         "type": "xqx:kestfs", "name": "Home", "version": "3.2.0.0",
         "total": 10 * 1024 ** 3, "free": 8 * 1024 ** 3, "online": "1"},
        {"serviceid": "50000000-0000-4000-8000-000000000002",
         "deviceid": "d0000000-0000-4000-8000-000000000001",
         "type": "xqx:kestfs", "name": "Media", "version": "3.2.0.0",
         "total": 4 * 1024 ** 3, "free": 3 * 1024 ** 3, "online": "1"},
        {"serviceid": "50000000-0000-4000-8000-000000000003",
         "deviceid": "d0000000-0000-4000-8000-000000000001",
         "type": "xqx:kestfs", "name": "Legacy", "version": "3.1.0.0",
         "total": 2 * 1024 ** 3, "free": 1 * 1024 ** 3, "online": "1"},
    ],
    "albums": [{
        "albumid": "a0000000-0000-4000-8000-000000000001",
        "name": "Shared Album", "perms": "0", "shared": True,
        "serviceid": "50000000-0000-4000-8000-000000000002",
        "folder": "Shared Album",
    }],
    "owner_device": "d0000000-0000-4000-8000-000000000001",
    "upgrade": {"version": None, "url": "https://updates.kestrune.test/kestrune.dmg"},
    "agent": {"deviceid": "d0000000-0000-4000-8000-000000000001"},
    "partner": {"app_id": None, "app_password": None, "app_code": None,
                "app_pin": None},
}


class Fault(Exception):
    def __init__(self, code, context=""):
        Exception.__init__(self, code, context)
        self.code = code
        self.context = context

    @property
    def text(self):
        return ERROR_TEXTS.get(self.code, "Unknown Error")


def now_ms():
    return int(time.time() * 1000)


def _hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, 10000).hex()


def make_token(userid_text, serial):
    raw = bytearray(secrets.token_bytes(52))
    raw[0] = 0xD2
    raw[4:20] = uuid.UUID(userid_text).bytes
    raw[24:32] = serial.to_bytes(8, "big")
    text = base64.b64encode(bytes(raw)).decode("ascii").rstrip("=")
    return text.translate(str.maketrans("+/", "_-"))


def parse_token(text):
    """Returns (userid text, serial) of a well-formed token, else None."""
    if not isinstance(text, str) or len(text) != 70:
        return None
    std = text.translate(str.maketrans("_-", "+/"))
    try:
        raw = base64.b64decode(std + "==", validate=True)
    except (ValueError, base64.binascii.Error):
        return None
    if len(raw) != 52 or raw[0] not in TOKEN_KINDS:
        return None
    return str(uuid.UUID(bytes=raw[4:20])), int.from_bytes(raw[24:32], "big")


def _num(value, name):
    try:
        return int(str(value), 10)
    except ValueError:
        raise Fault(600, "%s is not a number" % name)


def _check_name(name):
    if not name:
        raise Fault(600, "filename is empty")
    if len(name.encode("utf-8")) > MAX_NAME_BYTES:
        raise Fault(812, name[:64])
    if name in (".", "..") or "/" in name or any(ord(c) < 0x20 for c in name):
        raise Fault(822, name)


def whole_without_content(rec):
    """Whether a file record is whole with no content written: a file made
    with no size, or size 0, has nothing to wait for.  Every reader of a
    file's content follows this one rule."""
    return rec.get("type") == "0" and rec["size"] in ("", "0")


def make_private_dir(path):
    """Creates path (and parents) for the owner only; an existing folder
    open to others is narrowed."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    mode = os.stat(path).st_mode & 0o7777
    if mode & 0o077:
        os.chmod(path, mode & 0o700)


def write_private(path, data):
    """Replaces path with data through a 0600 temporary file."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as fh:
        fh.write(data)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)


def open_private_append(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    os.fchmod(fd, 0o600)
    return os.fdopen(fd, "a")


class _StoreLock:
    """The store lock (re-entrant).  File writes queued while it is held run
    when the outermost holder leaves it, outside the lock, one writer at a
    time and in the order they were queued: a later state never loses to an
    earlier one."""

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = threading.local()
        self._io = threading.Lock()
        self._pending = collections.deque()
        self._seq = 0
        self._written = {}

    def __enter__(self):
        self._lock.acquire()
        self._depth.n = getattr(self._depth, "n", 0) + 1
        return self

    def __exit__(self, *exc):
        self._depth.n -= 1
        outer = self._depth.n == 0
        batch = []
        if outer:
            while self._pending:
                batch.append(self._pending.popleft())
        self._lock.release()
        if batch:
            with self._io:
                for seq, path, data in batch:
                    if self._written.get(path, 0) > seq:
                        continue
                    self._written[path] = seq
                    if data is None:
                        if os.path.exists(path):
                            os.unlink(path)
                    else:
                        write_private(path, data)
        return False

    def queue(self, path, data):
        """Called with the lock held: data (bytes) replaces path, None removes it."""
        self._seq += 1
        self._pending.append((self._seq, path, data))


class Store:
    def __init__(self, config=None, state_dir=None):
        self.lock = _StoreLock()
        self.config = copy.deepcopy(config or DEFAULT_CONFIG)
        self.state_dir = state_dir
        self.api_url = ""
        self.files_url = ""
        self.gourls = {}
        if state_dir:
            make_private_dir(state_dir)
            make_private_dir(os.path.join(state_dir, "blobs"))
        if state_dir and os.path.exists(self._state_path()):
            self._load()
        else:
            with self.lock:
                self._init_from_config()
                self._save()

    # -- set-up -----------------------------------------------------------

    def _state_path(self):
        return os.path.join(self.state_dir, "state.json")

    def _init_from_config(self, issue=True, next_fileid=1000):
        cfg = self.config
        self.users = {}
        self.tokens = {}
        self.serial = 1
        for u in cfg["users"]:
            salt = secrets.token_bytes(16)
            self.users[u["userid"]] = {
                "userid": u["userid"], "email": u["email"],
                "screenname": u.get("screenname", u["email"]),
                "salt": salt.hex(),
                "pwhash": _hash_password(u["password"], salt)}
        by_email = {u["email"]: u["userid"] for u in self.users.values()}
        self.devices = {}
        for d in cfg["devices"]:
            self.devices[d["deviceid"]] = {
                "deviceid": d["deviceid"], "name": d.get("name", ""),
                "owner": by_email[d["owner"]], "online": d.get("online", "1")}
        self.services = {}
        self.trees = {}
        self.blobs = {}
        self.next_fileid = next_fileid
        for s in cfg["services"]:
            rec = {"serviceid": s["serviceid"], "deviceid": s["deviceid"],
                   "type": s.get("type", "xqx:kestfs"), "name": s.get("name", ""),
                   "version": s.get("version", "3.2.0.0"),
                   "online": s.get("online", "1"), "total": s.get("total"),
                   "base_used": 0}
            if rec["total"] is not None:
                rec["base_used"] = rec["total"] - s.get("free", rec["total"])
            self.services[s["serviceid"]] = rec
            self.trees[s["serviceid"]] = {"0": {
                "fileid": "0", "parentid": "", "name": ".", "type": "1",
                "size": "0", "mtime": str(now_ms()), "ctime": str(now_ms()),
                "mimetype": "", "extra": []}}
        self.albums = []
        for a in cfg.get("albums", []):
            folder = self._mkdirs(a["serviceid"], a.get("folder", a["name"]))
            self.albums.append({"albumid": a["albumid"], "name": a["name"],
                                "perms": a.get("perms", "0"),
                                "shared": bool(a.get("shared", True)),
                                "serviceid": a["serviceid"], "fileid": folder})
        self.upgrade = dict(cfg.get("upgrade") or {})
        self.agent = dict(cfg.get("agent") or {})
        self.owner_device = cfg.get("owner_device") or next(iter(self.devices))
        # Every user starts with one session so tests and a first run can
        # call the service without signing in.
        if issue:
            for u in list(self.users.values()):
                self._issue(u["userid"])
            self.initial_tokens = dict(self.tokens)

    def reset(self):
        """Back to the configured state; the sessions issued at start stay."""
        with self.lock:
            for key in list(self.blobs):
                del self.blobs[key]
                self._save_blob(*key)
            serial = self.serial
            # A file id is never given twice, as on the real service: a
            # request of a client killed before the reset that ends after it
            # must find no file, not one made since under the same id.
            self._init_from_config(issue=False, next_fileid=self.next_fileid)
            self.tokens = dict(self.initial_tokens)
            self.serial = serial
            self.gourls = {}
            self._save()

    def _load(self):
        with open(self._state_path()) as fh:
            st = json.load(fh)
        for key in ("users", "tokens", "serial", "devices", "services", "trees",
                    "albums", "upgrade", "agent", "owner_device", "next_fileid",
                    "initial_tokens"):
            setattr(self, key, st[key])
        self.blobs = {}
        for name in os.listdir(os.path.join(self.state_dir, "blobs")):
            fileid, _, stream = name.partition(".")
            with open(os.path.join(self.state_dir, "blobs", name), "rb") as fh:
                self.blobs[(fileid, stream)] = bytearray(fh.read())

    def save(self):
        with self.lock:
            self._save()

    def _save(self):
        if not self.state_dir:
            return
        st = {key: getattr(self, key) for key in (
            "users", "tokens", "serial", "devices", "services", "trees",
            "albums", "upgrade", "agent", "owner_device", "next_fileid",
            "initial_tokens")}
        self.lock.queue(self._state_path(), json.dumps(st, indent=1).encode("utf-8"))

    def _save_blob(self, fileid, stream):
        if not self.state_dir:
            return
        path = os.path.join(self.state_dir, "blobs", "%s.%s" % (fileid, stream))
        data = self.blobs.get((fileid, stream))
        self.lock.queue(path, None if data is None else bytes(data))

    def _mkdirs(self, serviceid, path):
        return self._mkdirs_names(serviceid, [p for p in path.split("/") if p])

    def _mkdirs_names(self, serviceid, names):
        parent = "0"
        for part in names:
            found = self._child(serviceid, parent, part)
            if found is None:
                found = self._new_record(serviceid, parent, part, "1", [])
            parent = found["fileid"]
        return parent

    # -- tokens and users --------------------------------------------------

    def _issue(self, userid):
        self.serial += 1
        token = make_token(userid, self.serial)
        self.tokens[token] = userid
        return token

    def issue_token(self, email):
        with self.lock:
            for u in self.users.values():
                if u["email"] == email:
                    token = self._issue(u["userid"])
                    self._save()
                    return token
            raise Fault(800, email)

    def revoke_token(self, token):
        with self.lock:
            found = self.tokens.pop(token, None) is not None
            self._save()
            return found

    def tokens_of(self, userid):
        with self.lock:
            return [t for t, u in self.tokens.items() if u == userid]

    def check_token(self, token):
        """Returns the user record of a session token, else raises 606/826."""
        if not token:
            raise Fault(606, "valtoken missing")
        if parse_token(token) is None:
            raise Fault(826, "valtoken is not a session token")
        with self.lock:
            userid = self.tokens.get(token)
            if userid is None or userid not in self.users:
                raise Fault(606, "valtoken unknown or revoked")
            return self.users[userid]

    def login(self, email, password):
        with self.lock:
            for u in self.users.values():
                if u["email"] == email:
                    want = u["pwhash"]
                    got = _hash_password(password or "", bytes.fromhex(u["salt"]))
                    if hmac.compare_digest(want, got):
                        token = self._issue(u["userid"])
                        self._save()
                        return token, u
                    break
            # One answer for an unknown user and a wrong password, so the
            # service does not tell which accounts exist.
            raise Fault(606, "wrong email or password")

    def user_map(self, user):
        return {"userid": user["userid"], "email": user["email"],
                "screenname": user["screenname"]}

    def owner_token(self):
        with self.lock:
            dev = self.devices.get(self.owner_device)
            if dev is None or dev["online"] != "1":
                raise Fault(801, "owner device is not online")
            token = self._issue(dev["owner"])
            self._save()
            return token

    # -- devices and services ---------------------------------------------

    def device(self, user, deviceid):
        with self.lock:
            dev = self.devices.get(deviceid or "")
            if dev is None or dev["owner"] != user["userid"]:
                raise Fault(801, deviceid or "")
            return dev

    def service(self, user, deviceid, serviceid):
        with self.lock:
            svc = self.services.get(serviceid or "")
            if svc is None or (deviceid and svc["deviceid"] != deviceid):
                raise Fault(802, serviceid or "")
            dev = self.devices.get(svc["deviceid"])
            if dev is None or dev["owner"] != user["userid"]:
                raise Fault(802, serviceid or "")
            return svc

    def used(self, svc):
        tree = self.trees[svc["serviceid"]]
        return svc["base_used"] + sum(
            len(data) for (fid, _), data in self.blobs.items() if fid in tree)

    def free(self, svc):
        if svc["total"] is None:
            return None
        return max(0, svc["total"] - self.used(svc))

    def service_map(self, svc):
        with self.lock:
            m = {"type": svc["type"], "deviceid": svc["deviceid"],
                 "serviceid": svc["serviceid"], "name": svc["name"],
                 "online": svc["online"], "apiurl": self.api_url,
                 "fileurl": self.files_url, "version": svc["version"]}
            for key in ("apiurl", "fileurl"):
                if key in svc:  # set through the control endpoint; None: left out
                    if svc[key] is None:
                        del m[key]
                    else:
                        m[key] = svc[key]
            if svc["total"] is not None:
                m["space"] = "%d/%d" % (self.free(svc), svc["total"])
            if svc.get("space_raw") is not None:
                m["space"] = svc["space_raw"]
            return m

    def user_services(self, user):
        with self.lock:
            return [s for s in self.services.values()
                    if self.devices.get(s["deviceid"], {}).get("owner") == user["userid"]]

    def albums_of(self, user, shared):
        with self.lock:
            out = []
            for a in self.albums:
                if a["shared"] != shared:
                    continue
                svc = self.services[a["serviceid"]]
                root = self.file_map(svc, self.trees[svc["serviceid"]][a["fileid"]])
                root.update({k: v for k, v in self.service_map(svc).items()
                             if k in ("apiurl", "version", "space")})
                root["name"] = a["name"]
                out.append({"albumid": a["albumid"], "name": a["name"],
                            "perms": a["perms"], "root": root})
            return out

    def configure_service(self, serviceid, changes):
        with self.lock:
            svc = self.services.get(serviceid)
            if svc is None:
                raise KeyError(serviceid)
            for key in ("name", "version", "online", "type"):
                if key in changes:
                    svc[key] = str(changes[key])
            for key in ("apiurl", "fileurl"):
                if key in changes:
                    svc[key] = None if changes[key] is None else str(changes[key])
            if "space" in changes:
                # The "space" text exactly as given (null: computed again).
                svc["space_raw"] = None if changes["space"] is None else str(changes["space"])
            if "total" in changes:
                free = self.free(svc)
                svc["total"] = changes["total"]
                if svc["total"] is not None:
                    stored = self.used(svc) - svc["base_used"]
                    keep = free if free is not None else svc["total"] - stored
                    svc["base_used"] = svc["total"] - keep - stored
            if "free" in changes and svc["total"] is not None:
                stored = self.used(svc) - svc["base_used"]
                svc["base_used"] = svc["total"] - int(changes["free"]) - stored
            self._save()
            return self.service_map(svc)

    def configure_device(self, deviceid, changes):
        with self.lock:
            dev = self.devices[deviceid]
            for key in ("name", "online"):
                if key in changes:
                    dev[key] = str(changes[key])
            self._save()
            return dict(dev)

    # -- files ---------------------------------------------------------------

    def _child(self, serviceid, parentid, name, ftype=None):
        for rec in self.trees[serviceid].values():
            if rec["parentid"] == parentid and rec["name"] == name and rec["fileid"] != "0":
                if ftype is None or rec["type"] == ftype:
                    return rec
        return None

    def _new_record(self, serviceid, parentid, name, ftype, extra, size="0",
                    mtime=None, ctime=None, mimetype=""):
        self.next_fileid += 1
        fid = str(self.next_fileid)
        t = str(now_ms())
        rec = {"fileid": fid, "parentid": parentid, "name": name, "type": ftype,
               "size": size, "mtime": mtime or t, "ctime": ctime or mtime or t,
               "mimetype": mimetype, "extra": extra}
        self.trees[serviceid][fid] = rec
        return rec

    def file_map(self, svc, rec):
        m = {"type": rec["type"], "fileid": rec["fileid"],
             "parentid": rec["parentid"], "name": rec["name"],
             "filename": rec["name"], "size": rec["size"], "mtime": rec["mtime"],
             "ctime": rec["ctime"], "mimetype": rec["mimetype"],
             "deviceid": svc["deviceid"], "serviceid": svc["serviceid"]}
        if rec["type"] == "0":
            # Whether the content has arrived: a file made with a declared
            # size holds nothing until a PUT of its content went through,
            # however whole its name, size and time look.
            done = (rec["fileid"], "") in self.blobs or whole_without_content(rec)
            m["complete"] = "1" if done else "0"
        for stream, key in STREAM_KEYS.items():
            if (rec["fileid"], stream) in self.blobs:
                m[key] = "%s/%s/%s/%s/%s" % (self.files_url, svc["deviceid"],
                                             svc["serviceid"], rec["fileid"], stream)
        for k, v in rec["extra"]:
            m.setdefault(k, v)
        for k in rec.get("omit", ()):
            m.pop(k, None)
        return m

    def _record(self, svc, fileid):
        rec = self.trees[svc["serviceid"]].get(fileid or "")
        if rec is None:
            raise Fault(804, fileid or "")
        return rec

    def _folder(self, svc, fileid):
        rec = self._record(svc, fileid or "0")
        if rec["type"] != "1":
            raise Fault(804, "%s is not a folder" % fileid)
        return rec

    def _online(self, svc):
        if svc["online"] != "1":
            raise Fault(807, svc["serviceid"])

    @staticmethod
    def older(svc):
        parts = (svc["version"].split(".") + ["0", "0"])[:2]
        try:
            major, minor = int(parts[0]), int(parts[1])
        except ValueError:
            return False
        return major < 3 or (major == 3 and minor < 2)

    def get_file(self, svc, args):
        with self.lock:
            self._online(svc)
            if "fileid" in args:
                return self.file_map(svc, self._record(svc, args["fileid"]))
            if "filename" not in args:
                raise Fault(600, "fileid or filename required")
            parent = self._folder(svc, args.get("parentid") or "0")
            name = args["filename"]
            ftype = args.get("type") or None
            if "/" in name and self.older(svc):
                rec = parent
                parts = [p for p in name.split("/") if p]
                for i, part in enumerate(parts):
                    want = ftype if i == len(parts) - 1 else "1"
                    rec = self._child(svc["serviceid"], rec["fileid"], part, want)
                    if rec is None:
                        raise Fault(804, name)
                return self.file_map(svc, rec)
            rec = self._child(svc["serviceid"], parent["fileid"], name, ftype)
            if rec is None:
                raise Fault(804, name)
            return self.file_map(svc, rec)

    def list_files(self, svc, args):
        with self.lock:
            self._online(svc)
            parent = self._folder(svc, args.get("parentid") or "0")
            maxcount = _num(args.get("maxcount", "500"), "maxcount")
            if maxcount < 1:
                raise Fault(601, "maxcount")
            if "offset" in args:
                offset = _num(args["offset"], "offset")
            else:
                offset = _num(args.get("pageoffset", "0"), "pageoffset") * maxcount
            if offset < 0:
                raise Fault(601, "offset")
            show_hidden = args.get("showhidden", "0") == "1"
            kids = [r for r in self.trees[svc["serviceid"]].values()
                    if r["parentid"] == parent["fileid"] and r["fileid"] != "0"
                    and (show_hidden or not r["name"].startswith("."))]
            kids.sort(key=lambda r: r["name"])
            page = kids[offset:offset + maxcount]
            at_end = offset + len(page) >= len(kids)
            if args.get("omitcount") == "1":
                # Without the total, "count" only tells whether more follow:
                # 0 once this page reaches the end of the folder.
                count = 0 if at_end else len(page)
            else:
                count = len(page)
            return count, [self.file_map(svc, r) for r in page]

    def create_file(self, svc, args, ordered):
        with self.lock:
            self._online(svc)
            parent = self._folder(svc, args.get("parentid") or "0")
            name = args.get("filename", "")
            _check_name(name)
            ftype = args.get("type", "0") or "0"
            if ftype not in ("0", "1"):
                raise Fault(600, "type %s" % ftype)
            # One entry per name in a folder: a second file of a name is as
            # much a conflict as a second folder, so a client that sends two
            # files of one name hears of it instead of losing the first.
            # "overwrite" = "1" asks for a file to replace a file of its name.
            existing = self._child(svc["serviceid"], parent["fileid"], name)
            replace = (existing is not None and args.get("overwrite") == "1"
                       and ftype == "0" and existing["type"] == "0")
            if existing is not None and not replace:
                raise Fault(808, name)
            size = args.get("size", "0") if ftype == "0" else "0"
            declared = _num(size or "0", "size")
            free = self.free(svc)
            if free is not None and declared > free:
                raise Fault(817, "%d > %d" % (declared, free))
            for key in ("mtime", "ctime"):
                if key in args:
                    _num(args[key], key)
            fixed = ("valtoken", "deviceid", "serviceid", "parentid", "filename",
                     "type", "size", "mtime", "ctime", "mimetype", "fileid", "overwrite")
            extra = [(k, v) for k, v in ordered if k not in fixed and isinstance(v, str)]
            for k, _ in extra:
                # Kept items come back as element names of later replies.
                if not XML_NAME.match(k):
                    raise Fault(600, "argument name %r" % k)
            if replace:
                self._drop_records(svc, [existing["fileid"]])
            rec = self._new_record(svc["serviceid"], parent["fileid"], name, ftype,
                                   extra, size=str(declared), mtime=args.get("mtime"),
                                   ctime=args.get("ctime"),
                                   mimetype=args.get("mimetype", ""))
            self._save()
            return self.file_map(svc, rec)

    def _subtree(self, svc, fileid):
        out = [fileid]
        for rec in self.trees[svc["serviceid"]].values():
            if rec["parentid"] == fileid and rec["fileid"] != "0":
                out += self._subtree(svc, rec["fileid"])
        return out

    def move_file(self, svc, args):
        with self.lock:
            self._online(svc)
            rec = self._record(svc, args.get("fileid"))
            if rec["fileid"] == "0":
                raise Fault(600, "the root cannot move")
            parent = self._folder(svc, args.get("parentid") or "0")
            if parent["fileid"] in self._subtree(svc, rec["fileid"]):
                raise Fault(600, "a folder cannot move into itself")
            name = args.get("filename") or rec["name"]
            _check_name(name)
            other = self._child(svc["serviceid"], parent["fileid"], name)
            if other is not None and other is not rec:
                raise Fault(808, name)
            rec["parentid"] = parent["fileid"]
            rec["name"] = name
            self._save()
            return self.file_map(svc, rec)

    def update_file(self, svc, args):
        with self.lock:
            self._online(svc)
            rec = self._record(svc, args.get("fileid"))
            changes = [k for k in ("ctime", "mtime", "fsize") if k in args]
            if not changes:
                raise Fault(600, "ctime, mtime or fsize required")
            values = {k: _num(args[k], k) for k in changes}
            if "fsize" in values:
                if rec["type"] != "0":
                    raise Fault(600, "fsize of a folder")
                size = values["fsize"]
                data = self.blobs.get((rec["fileid"], ""), bytearray())
                if size < 0 or size > len(data) + MAX_GAP:
                    raise Fault(601, "fsize")
                free = self.free(svc)
                if free is not None and size - len(data) > free:
                    raise Fault(817, "%d more bytes > %d free" % (size - len(data), free))
                if size <= len(data):
                    del data[size:]
                else:
                    data.extend(b"\0" * (size - len(data)))
                self.blobs[(rec["fileid"], "")] = data
                rec["size"] = str(size)
                self._save_blob(rec["fileid"], "")
            for key in ("ctime", "mtime"):
                if key in values:
                    rec[key] = str(values[key])
            self._save()
            return self.file_map(svc, rec)

    def remove_file(self, svc, args):
        with self.lock:
            self._online(svc)
            rec = self._record(svc, args.get("fileid"))
            if rec["fileid"] == "0":
                raise Fault(600, "the root cannot be removed")
            victims = self._subtree(svc, rec["fileid"])
            if len(victims) > 1 and args.get("recurse") != "1":
                raise Fault(814, "folder not empty")
            self._drop_records(svc, victims)
            self._save()

    def _drop_records(self, svc, fileids):
        for fid in fileids:
            del self.trees[svc["serviceid"]][fid]
            for stream in STREAMS:
                if self.blobs.pop((fid, stream), None) is not None:
                    self._save_blob(fid, stream)

    def stat_fs(self, svc):
        with self.lock:
            cap = 0xFFFFFFFF
            bsize = 4096
            total = svc["total"] if svc["total"] is not None else 1 << 50
            free = self.free(svc)
            free = free if free is not None else total
            nfiles = len(self.trees[svc["serviceid"]])
            return {"bsize": str(bsize), "namelen": str(MAX_NAME_BYTES),
                    "blocks": str(min(cap, total // bsize)),
                    "bfree": str(min(cap, free // bsize)),
                    "files": str(min(cap, nfiles)),
                    "ffree": str(min(cap, 1000000))}

    def seed(self, serviceid, path, data, mtime=None, names=None, omit=None):
        """Creates folders and a file holding data; returns the file map.
        names: the path as a list of names stored unchecked ("", ".", ".."
        included); omit: fields left out of the file's map from now on."""
        with self.lock:
            svc = self.services[serviceid]
            parts = list(names) if names is not None else [p for p in path.split("/") if p]
            parent = self._mkdirs_names(serviceid, parts[:-1])
            rec = self._child(serviceid, parent, parts[-1])
            if rec is None:
                rec = self._new_record(serviceid, parent, parts[-1], "0", [],
                                       mtime=str(mtime) if mtime else None)
            self.blobs[(rec["fileid"], "")] = bytearray(data)
            rec["size"] = str(len(data))
            if omit:
                rec["omit"] = list(omit)
            self._save_blob(rec["fileid"], "")
            self._save()
            return self.file_map(svc, rec)

    def seed_many(self, serviceid, paths):
        """Creates empty files (and their folders) in bulk, in one index
        pass, so a tree of tens of thousands of entries seeds at once."""
        with self.lock:
            tree = self.trees[serviceid]
            index = {(r["parentid"], r["name"]): r for r in tree.values()
                     if r["fileid"] != "0"}
            made = 0
            for path in paths:
                parts = [p for p in str(path).split("/") if p]
                if not parts:
                    continue
                parent = "0"
                for i, part in enumerate(parts):
                    ftype = "0" if i == len(parts) - 1 else "1"
                    rec = index.get((parent, part))
                    if rec is None:
                        rec = self._new_record(serviceid, parent, part, ftype, [])
                        index[(parent, part)] = rec
                        made += 1
                    parent = rec["fileid"]
            self._save()
            return {"created": made}

    def tree(self, serviceid):
        with self.lock:
            svc = self.services[serviceid]
            return [self.file_map(svc, r) for r in self.trees[serviceid].values()]

    # -- content -------------------------------------------------------------

    def find_content(self, deviceid, serviceid, fileid, user):
        """Returns (svc, rec) for a transfer, or raises Fault."""
        with self.lock:
            svc = self.service(user, deviceid, serviceid)
            self._online(svc)
            rec = self._record(svc, fileid)
            return svc, rec

    def content_length(self, fileid, stream):
        with self.lock:
            return len(self.blobs.get((fileid, stream)) or b"")

    def read_content(self, fileid, stream, start=0, stop=None):
        """The stored bytes [start, stop) (stop None: to the end), or None
        when the stream was never written, unless the file is whole without
        it (whole_without_content): then no bytes.  Only that range is
        copied: a small read of a large file costs its own length."""
        with self.lock:
            data = self.blobs.get((fileid, stream))
            if data is None and stream == "" and any(
                    fileid in t and whole_without_content(t[fileid]) for t in self.trees.values()):
                return b""
            if data is None:
                return None
            with memoryview(data) as view:
                return bytes(view[start:stop])

    def write_content(self, svc, rec, stream, offset, data):
        """offset None replaces the stream; otherwise writes at offset.  A
        bytearray replacing the stream (offset None, or 0 with at least the
        stream's length) is kept as it is: the caller gives it up."""
        with self.lock:
            key = (rec["fileid"], stream)
            old = self.blobs.get(key, bytearray())
            if offset is not None and offset > len(old) + MAX_GAP:
                raise Fault(601, "offset %d past the end %d" % (offset, len(old)))
            size = len(data) if offset is None else max(len(old), offset + len(data))
            free = self.free(svc)
            if free is not None and size - len(old) > free:
                raise Fault(817, "%d more bytes > %d free" % (size - len(old), free))
            if offset is None or (offset == 0 and len(data) >= len(old) and
                                  isinstance(data, bytearray)):
                # A ranged write from 0 that covers the whole content leaves
                # only its own bytes: kept as a replacement is, since a copy
                # of a large body into new memory costs as much as its
                # receipt.
                new = data if isinstance(data, bytearray) else bytearray(data)
            else:
                # In place: a ranged write into a large file costs its own
                # length, not a copy of the file (readers get copies).
                new = old
                if offset > len(new):
                    new.extend(b"\0" * (offset - len(new)))
                new[offset:offset + len(data)] = data
            self.blobs[key] = new
            if stream == "":
                rec["size"] = str(len(new))
            self._save_blob(rec["fileid"], stream)
            self._save()
            return len(new)

    def space_left(self, svc, growth):
        with self.lock:
            free = self.free(svc)
            return free is None or growth <= free

    # -- upgrade, agent, go URLs ---------------------------------------------

    def upgrade_url(self, swversion):
        with self.lock:
            latest = self.upgrade.get("version")
            if not latest:
                return None

            def key(v):
                out = []
                for p in str(v).split("."):
                    try:
                        out.append(int(p))
                    except ValueError:
                        out.append(0)
                return out + [0] * (4 - len(out))
            if key(latest) > key(swversion):
                return self.upgrade.get("url") or ""
            return None

    def go_url(self, user, path):
        with self.lock:
            code = secrets.token_urlsafe(18)
            self.gourls[code] = (user["email"], path)
            return code

    def take_go_url(self, code):
        with self.lock:
            return self.gourls.pop(code, None)
