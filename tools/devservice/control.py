"""The /_control endpoint: lets tests in other processes read the request
log, inject faults and change the service's configuration at run time.
Served on the plain listener only."""

import base64
import json

from .store import Fault


def info(app):
    store = app.store
    with store.lock:
        users = [{"userid": u["userid"], "email": u["email"],
                  "screenname": u["screenname"],
                  "valtokens": store.tokens_of(u["userid"])}
                 for u in store.users.values()]
        return {
            "urls": app.urls,
            "users": users,
            "initial_tokens": list(store.initial_tokens),
            "devices": [dict(d) for d in store.devices.values()],
            "services": [store.service_map(s) for s in store.services.values()],
            "albums": [dict(a) for a in store.albums],
            "owner_device": store.owner_device,
            "upgrade": dict(store.upgrade),
            "agent": dict(store.agent),
        }


def _first(query, name, default=None):
    values = query.get(name)
    return values[0] if values else default


def handle_control(app, verb, path, query, body):
    """Returns (HTTP status, JSON-able object or bytes)."""
    try:
        doc = json.loads(body.decode("utf-8")) if body.strip() else {}
    except (ValueError, UnicodeDecodeError):
        return 400, {"error": "body is not JSON"}
    name = path[len("/_control/"):].strip("/")
    store = app.store
    try:
        if name == "info" and verb == "GET":
            return 200, info(app)
        if name == "log":
            if verb == "GET":
                return 200, {"entries": app.log.query(
                    int(_first(query, "since", "0")), _first(query, "kind"),
                    _first(query, "method"))}
            if verb == "DELETE":
                app.log.clear()
                return 200, {}
        if name == "log/clear" and verb == "POST":
            app.log.clear()
            return 200, {}
        if name == "faults":
            if verb == "GET":
                return 200, {"faults": app.faults.list()}
            if verb == "POST":
                rules = doc if isinstance(doc, list) else [doc]
                return 200, {"faults": [app.faults.add(r) for r in rules]}
            if verb == "DELETE":
                app.faults.clear()
                return 200, {}
        if name == "faults/clear" and verb == "POST":
            app.faults.clear()
            return 200, {}
        if verb != "POST" and name not in ("tree", "content"):
            return 405, {"error": "method not allowed"}
        if name == "service":
            return 200, store.configure_service(doc["serviceid"], doc)
        if name == "device":
            return 200, store.configure_device(doc["deviceid"], doc)
        if name == "upgrade":
            with store.lock:
                store.upgrade.update({k: doc[k] for k in ("version", "url") if k in doc})
                store.save()
                return 200, dict(store.upgrade)
        if name == "agent":
            with store.lock:
                store.agent["deviceid"] = doc.get("deviceid")
                store.save()
                return 200, dict(store.agent)
        if name == "owner":
            with store.lock:
                if doc["deviceid"] not in store.devices:
                    return 404, {"error": "no such device"}
                store.owner_device = doc["deviceid"]
                store.save()
                return 200, {"owner_device": store.owner_device}
        if name == "token":
            return 200, {"valtoken": store.issue_token(doc["email"])}
        if name == "revoke":
            return 200, {"revoked": store.revoke_token(doc["valtoken"])}
        if name == "seed":
            if "data_b64" in doc:
                data = base64.b64decode(doc["data_b64"])
            else:
                data = doc.get("data", "").encode("utf-8")
            return 200, store.seed(doc["serviceid"], doc.get("path", ""), data, doc.get("mtime"),
                                   doc.get("names"), doc.get("omit"))
        if name == "seedmany":
            return 200, store.seed_many(doc["serviceid"], doc["paths"])
        if name == "tree" and verb == "GET":
            return 200, {"files": store.tree(_first(query, "serviceid", ""))}
        if name == "content" and verb == "GET":
            data = store.read_content(_first(query, "fileid", ""),
                                      _first(query, "stream", ""))
            if data is None:
                return 404, {"error": "no content"}
            return 200, data
        if name == "reset":
            store.reset()
            app.log.clear()
            app.faults.clear()
            return 200, info(app)
    except (KeyError, TypeError, AttributeError) as exc:
        return 400, {"error": "missing or bad field: %s" % exc}
    except ValueError as exc:
        return 400, {"error": str(exc)}
    except Fault as f:
        return 400, {"error": "%d %s" % (f.code, f.text), "context": f.context}
    return 404, {"error": "unknown control request %s %s" % (verb, path)}
