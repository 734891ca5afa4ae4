/*
 * Checks the table of service calls first on its own and then against a running emulated service.
 * The static test walks the rows for distinct keys and the token argument, and pins a few lookups.
 * The live test turns the same rows into JSON, puts that in front of a Python script and compares
 * the script's printed text with the expected lines. The script takes argument names, reply
 * element and field names from the rows, so a change to a row that it calls can change that text.
 * Its calls build on each other: files are created first, and the last one created is renamed,
 * updated and finally removed.
 */
#include "qxservicecalls.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "cmdoracle.h"
#include "pyoracle.h"
#include "testpaths.h"

namespace {

// Nothing is escaped, so a table string holding a double quote or backslash would break the JSON.
// s must not be null; tableJSON() tests the optional reply before calling this.
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// The list ends at a NULL entry, not at a count. Entries a and b give ["a","b"], and a list that
// starts with NULL gives [].
std::string names(const char* const* list) {
  std::string out = "[";
  // The comma goes before each entry but the first, since JSON allows none after the last.
  for (int i = 0; list[i]; i++) out += (i ? "," : "") + quoted(list[i]);
  return out + "]";
}

// The table as JSON for the client script.
std::string tableJSON() {
  std::string out = "[";
  for (int i = 0; i < g_qxservicecallsCount; i++) {
    const QXServiceCall_s& c = g_qxservicecalls[i];
    // The separator is wrapped in std::string because two C string pointers can't be added. A null
    // reply becomes JSON null, which Python reads as None; the script then looks for the fields in
    // the response element itself instead of a child of it.
    out += std::string(i ? "," : "") + "{\"method\":" + quoted(c.method) + ",\"variant\":" + quoted(c.variant) +
           ",\"endpoint\":" + std::to_string((int)c.endpoint) + ",\"args\":" + names(c.args) +
           ",\"reply\":" + (c.reply ? quoted(c.reply) : "null") + ",\"fields\":" + names(c.fields) + "}";
  }
  return out + "]";
}

// A stdlib SOAP client: starts the emulated service, sends each call of the
// table with its arguments in the table's order, and prints which of the
// fields the callers read came back.
const char kClient[] = R"PY(
import json, subprocess, sys, tempfile, urllib.request, urllib.error
import xml.etree.ElementTree as ET
rows = {(r["method"], r["variant"]): r for r in json.loads(TABLE)}
cfg = {"services": [
  {"serviceid": "50000000-0000-4000-8000-000000000001", "deviceid": "d0000000-0000-4000-8000-000000000001",
   "type": "xqx:kestfs", "name": "Home", "version": "3.2.0.0", "total": 1000000, "free": 500000, "online": "1"},
  {"serviceid": "50000000-0000-4000-8000-000000000002", "deviceid": "d0000000-0000-4000-8000-000000000001",
   "type": "xqx:kestfs", "name": "Media", "version": "3.2.0.0", "total": 1000000, "free": 500000, "online": "1"},
  {"serviceid": "50000000-0000-4000-8000-000000000009", "deviceid": "d0000000-0000-4000-8000-000000000001",
   "type": "xqx:kestfs", "name": "Unlimited", "version": "3.2.0.0", "online": "1"}]}
cf = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
json.dump(cfg, cf)
cf.close()
srv = subprocess.Popen([sys.executable, "-m", "tools.devservice", "--port", "0", "--config", cf.name],
                       cwd=SRCDIR, stdout=subprocess.PIPE, text=True)
def local(t): return t.split("}")[-1]
def child(el, name):
    for c in el:
        if local(c.tag) == name: return c
    return None
try:
    api = srv.stdout.readline().strip()
    info = {}
    for line in srv.stdout:
        line = line.strip()
        if line == "ready": break
        if "=" in line:
            k, v = line.split("=", 1)
            info[k] = v
    def call(method, args):
        body = ('<?xml version="1.0" encoding="UTF-8"?><soap:Envelope '
                'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><%s>' % method +
                "".join("<%s>%s</%s>" % (k, v, k) for k, v in args) + "</%s></soap:Body></soap:Envelope>" % method)
        req = urllib.request.Request(api, data=body.encode(), headers={"Content-Type": "text/xml"})
        try:
            data = urllib.request.urlopen(req, timeout=30).read()
        except urllib.error.HTTPError as e:
            data = e.read()
        return [c for c in ET.fromstring(data) if local(c.tag) == "Body"][0][0]
    ctx = {"valtoken": info["valtoken"], "email": info["email"], "password": info["password"],
           "deviceid": "d0000000-0000-4000-8000-000000000001",
           "serviceid": "50000000-0000-4000-8000-000000000001", "parentid": "0", "shared": "1",
           "origin": "test", "type": "0", "size": "5", "mtime": "1700000000000", "ctime": "1700000000000",
           "origtime": "1700000000000", "mimetype": "text/plain", "streamtype": "full", "maxcount": "3",
           "pageoffset": "1", "offset": "0", "showhidden": "1", "omitcount": "0", "sortcrit": "name",
           "fsize": "7", "path": "/view?help=1", "product": "kestrune", "sku": "std", "hwversion": "MAC",
           "swversion": "1.0", "osversion": "14", "fsversion": "0.0", "nid": ""}
    def run(method, variant="", **over):
        row = rows[(method, variant)]
        resp = call(method, [(a, over.get(a, ctx.get(a, ""))) for a in row["args"]])
        if local(resp.tag) == "Fault":
            code = resp.find(".//{*}errorCode")
            if code is None: code = resp.find(".//errorCode")
            print(method, variant or "-", "FAULT", code.text if code is not None else "?")
            return resp
        src = child(resp, row["reply"]) if row["reply"] else resp
        items = [src] if src is not None else []
        if src is not None and len(src) and all(len(e) for e in src): items = list(src)
        got = [f for f in row["fields"] if items and child(items[0], f) is not None]
        print(method, variant or "-", " ".join(got) or "ok")
        return resp
    for i in range(3):
        fid = child(child(run("createFile", filename="f%d.txt" % i), "file"), "fileid").text
    ctx["fileid"] = fid
    run("createFile", filename="Dir", type="1", size="0")
    run("getFile", "byid")
    run("getFile", "byname", filename="f1.txt")
    run("getFile", "folder", filename="Dir", type="1")
    page = run("listFiles", "walk")
    print("page 1 count", child(page, "count").text, "entries", len(child(page, "files")))
    run("listFiles", "vfs")
    run("moveFile", filename="renamed.txt")
    run("updateFile")
    run("getUser")
    run("loginUser")
    run("getOwnerAuth")
    svcs = run("listServices")
    for s in child(svcs, "services"):
        print("service", child(s, "name").text, "space" if child(s, "space") is not None else "nospace")
    run("listAlbums")
    run("getService")
    run("getDevice")
    run("statFS")
    run("generateGoURL")
    run("removeFile")
    run("getFile", "byid")
finally:
    srv.terminate()
    srv.wait()
)PY";

}  // namespace

TEST(QXServiceCalls, TableRowsAreWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < g_qxservicecallsCount; i++) {
    const QXServiceCall_s& c = g_qxservicecalls[i];
    // The script keys its rows by method and variant, so a second row with the same pair would
    // silently replace the first there. insert() reports false in second for such a repeat.
    EXPECT_TRUE(seen.insert(std::string(c.method) + "/" + c.variant).second) << c.method;
    // strcmp() is nonzero for different strings, so the block runs only for methods that are none
    // of these three. Two of them, loginUser and getOwnerAuth, are calls that hand out a valtoken.
    if (strcmp(c.method, "loginUser") && strcmp(c.method, "getOwnerAuth") && strcmp(c.method, "checkUpgrade")) {
      bool token = false;
      for (int a = 0; c.args[a]; a++) token = token || strcmp(c.args[a], "valtoken") == 0;
      EXPECT_TRUE(token) << c.method << " " << c.variant;
    }
  }
  // Compares row addresses, not contents: a NULL variant must find the very row that "byid" finds.
  EXPECT_EQ(QXServiceCalls__find("getFile", NULL), QXServiceCalls__find("getFile", "byid"));
  // Pins a position: an argument added ahead of pageoffset fails here.
  EXPECT_STREQ(QXServiceCalls__find("listFiles", "walk")->args[5], "pageoffset");
  EXPECT_EQ(QXServiceCalls__find("loginUser", "")->endpoint, QXSERVICE_ENDPOINT_SECURE);
  // An unknown method gives null, not some default row.
  EXPECT_EQ(QXServiceCalls__find("nope", NULL), nullptr);
}

// An argument's value comes from the call's own overrides, then from the script's shared values,
// else it is sent empty. Four entries exist when "walk" runs, so with maxcount 3 the page at
// pageoffset 1 holds the one left over.
TEST(QXServiceCalls, TheEmulatedServiceAnswersEveryCallAsTheCallersRead) {
  std::string script = kClient;
  // The assignments must come first, as the script reads TABLE and SRCDIR while it runs. The raw
  // triple-quoted literal lets the JSON keep its double quotes unescaped.
  script = "TABLE = r'''" + tableJSON() + "'''\nSRCDIR = '" + testpaths__sourceDir() + "'\n" + script;
  // A dash stands for an empty variant, and "ok" for a reply in which none of the row's fields was
  // found or the row names none. For a list, only the first item's fields are printed. "Unlimited"
  // shows nospace because its configuration gives no total or free. The closing fault 804 is
  // wanted: the same fileid was removed one call earlier.
  EXPECT_EQ(run_python(script),
            "createFile - fileid\n"
            "createFile - fileid\n"
            "createFile - fileid\n"
            "createFile - fileid\n"
            "getFile byid fileid type name filename size mtime ctime\n"
            "getFile byname fileid type name filename size mtime ctime\n"
            "getFile folder fileid type name filename size mtime ctime\n"
            "listFiles walk files count\n"
            "page 1 count 1 entries 1\n"
            "listFiles vfs files count\n"
            "moveFile - fileid\n"
            "updateFile - ok\n"
            "getUser - email screenname\n"
            "loginUser - valtoken\n"
            "getOwnerAuth - valtoken\n"
            "listServices - deviceid serviceid name type online apiurl fileurl version space\n"
            "service Home space\n"
            "service Media space\n"
            "service Unlimited nospace\n"
            "listAlbums - albumid name perms root\n"
            "getService - deviceid serviceid name type online apiurl fileurl version space\n"
            "getDevice - name\n"
            "statFS - bsize namelen blocks bfree files ffree\n"
            "generateGoURL - gourl\n"
            "removeFile - ok\n"
            "getFile byid FAULT 804\n");
}
