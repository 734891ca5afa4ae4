/*
 * Runs the JSON-over-HTTP calls against a real HTTP server, a Python child process on the loopback
 * interface, and checks what each side saw. EchoServer starts the child and builds URLs from the
 * port it prints; the server describes each ordinary request in its JSON answer, so a test reads
 * what the client sent out of the map the client parsed. The failure paths use special server
 * paths and a port with no listener. The last test reads captured log lines instead of the answer.
 * URLs and maps are reference counted, and each test releases what it obtained.
 */
#include "zvjsonurl.h"

#include <gtest/gtest.h>

#include <string>

#include "devservice.h"
#include "logcapture.h"
#include "testsupport.h"

namespace {

// A Python server that answers every request with JSON telling what it
// received: method, path, body, the Content-Type lines, Content-Length and
// one custom header.  "/status/N" answers N; "/bad" answers text that is
// not JSON.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which the child prints before "ready"; -u keeps those
  // lines from waiting in Python's output buffer. For "/huge" one member such as "k0000000": "v"
  // with its comma and space is 17 bytes, the opening brace 1 and the closing "end" member 11.
  // With m = 2467237 the Content-Length is therefore 41943041, and changing the member format
  // means changing these numbers too.
  EchoServer()
      : proc_("exec python3 -u -c '"
              "import http.server, json\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    protocol_version = \"HTTP/1.1\"\n"
              "    def log_message(self, *a): pass\n"
              "    def answer(self):\n"
              "        n = int(self.headers.get(\"Content-Length\") or 0)\n"
              "        body = self.rfile.read(n).decode(\"latin-1\")\n"
              "        if self.path.startswith(\"/status/\"):\n"
              "            code = int(self.path[8:]); out = b\"{\\\"ok\\\": \\\"1\\\"}\"\n"
              "        elif self.path == \"/bad\":\n"
              "            code = 200; out = b\"not json\"\n"
              "        elif self.path == \"/huge\":\n"
              "            m = (40 << 20) // 17\n"
              "            self.send_response(200)\n"
              "            self.send_header(\"Content-Length\", str(1 + 17 * m + 11))\n"
              "            self.end_headers()\n"
              "            try:\n"
              "                self.wfile.write(b\"{\")\n"
              "                for i in range(0, m, 4096):\n"
              "                    self.wfile.write(b\"\".join(b\"\\\"k%07d\\\": \\\"v\\\", \" % j for j in range(i, min(m, i + 4096))))\n"
              "                self.wfile.write(b\"\\\"end\\\": \\\"1\\\"}\")\n"
              "            except OSError: pass\n"
              "            return\n"
              "        else:\n"
              "            code = 200\n"
              "            out = json.dumps({\"method\": self.command, \"path\": self.path, \"body\": body,\n"
              "                \"ctypes\": \"|\".join(self.headers.get_all(\"Content-Type\") or []),\n"
              "                \"clen\": self.headers.get(\"Content-Length\") or \"-\",\n"
              "                \"custom\": self.headers.get(\"X-Custom\") or \"-\"}).encode()\n"
              "        self.send_response(code)\n"
              "        self.send_header(\"Content-Type\", \"application/json\")\n"
              "        self.send_header(\"Content-Length\", str(len(out)))\n"
              "        self.end_headers()\n"
              "        self.wfile.write(out)\n"
              "    do_GET = answer\n"
              "    do_POST = answer\n"
              "s = http.server.ThreadingHTTPServer((\"127.0.0.1\", 0), H)\n"
              "print(s.server_address[1]); print(\"ready\")\n"
              "s.serve_forever()'",
              "ready") {}
  // The first line the child printed is the port. Without any line port 1 stands in, so the test
  // fails on its request instead of indexing an empty list. The caller releases the URL with
  // dnref().
  IZVURL* url(const std::string& path) {
    IZVURL* u = nullptr;
    std::string text = "http://127.0.0.1:" + (proc_.lines().empty() ? std::string("1") : proc_.lines()[0]) + path;
    EXPECT_EQ(ZVURL__newFromString(&u, text.c_str()), BRERR_NONE);
    return u;
  }

 private:
  ChildProcess proc_;
};

// A missing key becomes "(none)", because building a std::string from a null pointer is undefined.
std::string field(ZVMap* m, const char* key) {
  const char* v = m->getStringAtKey(key);
  return v ? v : "(none)";
}

TEST(ZVJSONURL, GetParsesTheReplyAndSendsTheHeaders) {
  EchoServer srv;
  IZVURL* u = srv.url("/svc/info");
  // Names and values alternate in one flat array, and a null in a name's place ends it.
  const char* headers[] = {"X-Custom", "yes", nullptr};
  ZVMap* m = nullptr;
  ASSERT_EQ(ZVJSON__getURL(&m, u, headers), BRERR_NONE);
  EXPECT_EQ(field(m, "method"), "GET");
  EXPECT_EQ(field(m, "path"), "/svc/info");
  EXPECT_EQ(field(m, "custom"), "yes");
  m->dnref();
  u->dnref();
}

TEST(ZVJSONURL, FailuresAreAnswered) {
  EchoServer srv;
  struct {
    const char* path;
    brerror_t want;
  } cases[] = {{"/status/404", BRERR_FAULT}, {"/status/500", BRERR_FAULT}};
  for (auto& c : cases) {
    IZVURL* u = srv.url(c.path);
    // The odd pointer is a marker that is compared but not dereferenced. It shows that a failed
    // call leaves the output alone and does not even set it to null.
    ZVMap* m = reinterpret_cast<ZVMap*>(0x1);
    EXPECT_EQ(ZVJSON__getURL(&m, u, nullptr), c.want) << c.path;
    EXPECT_EQ(m, reinterpret_cast<ZVMap*>(0x1)) << "untouched";
    u->dnref();
  }
  // A document far past the bound (40 MiB of small members) is refused
  // once the bound is passed, never parsed whole into memory.
  IZVURL* huge = srv.url("/huge");
  ZVMap* untouched = reinterpret_cast<ZVMap*>(0x1);
  EXPECT_EQ(ZVJSON__getURL(&untouched, huge, nullptr), BRERR_NOSPACE);
  EXPECT_EQ(untouched, reinterpret_cast<ZVMap*>(0x1));
  huge->dnref();
  IZVURL* bad = srv.url("/bad");
  ZVMap* m = nullptr;
  brerror_t rc = ZVJSON__getURL(&m, bad, nullptr);
  // Text that is not JSON arrives with status 200, so the error has to differ from the one for a
  // bad HTTP status; which parser error it is stays open.
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, BRERR_FAULT) << "the parser's own error";
  bad->dnref();
  // Nobody listening: the connection error.
  IZVURL* closed = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&closed, "http://127.0.0.1:1/x"), BRERR_NONE);
  EXPECT_EQ(ZVJSON__getURL(&m, closed, nullptr), BRERR_NOCONN);
  closed->dnref();
}

TEST(ZVJSONURL, PostSendsAnEncodedFormWithItsOwnLengthAndType) {
  EchoServer srv;
  IZVURL* u = srv.url("/form");
  // The caller's type and length clash with those of the form. The lower-case "content-length"
  // also checks that names are matched without regard to case.
  const char* headers[] = {"Content-Type", "text/plain", "content-length", "999", "X-Custom", "kept", nullptr};
  ZVMap* m = nullptr;
  ASSERT_EQ(ZVJSON__postURLQS(&m, u, headers, "q", "a b", "n", "1", (const char*)nullptr), BRERR_NONE);
  EXPECT_EQ(field(m, "method"), "POST");
  EXPECT_EQ(field(m, "body"), "q=a%20b&n=1");
  // "q=a%20b" is 7 bytes, "&" 1 and "n=1" 3, which makes 11 and not the caller's 999.
  EXPECT_EQ(field(m, "clen"), "11");
  EXPECT_EQ(field(m, "ctypes"), "application/x-www-form-urlencoded") << "the form type, once";
  EXPECT_EQ(field(m, "custom"), "kept");
  m->dnref();
  m = nullptr;
  // A null value does not end the list: "none" is sent with an empty value, and the next null, in
  // a name's place, ends it. The "&" and "=" inside the first value must be escaped or the server
  // would split the pair there, while "~" stays as it is.
  ASSERT_EQ(ZVJSON__postURLQS(&m, u, nullptr, "e", "x&y=z~", "none", (const char*)nullptr, (const char*)nullptr),
            BRERR_NONE);
  EXPECT_EQ(field(m, "body"), "e=x%26y%3Dz~&none=");
  m->dnref();
  u->dnref();
}

TEST(ZVJSONURL, SecretValuesNeverReachTheLog) {
  EchoServer srv;
  // An answer that does not echo the form, so every secret in the log would
  // be the client's own doing.
  IZVURL* u = srv.url("/status/200");
  LogCapture cap;
  ZVMap* m = nullptr;
  {
    Verbosity verbose(40);
    // The secret names differ in case and in where the telling word stands; "user" is the control
    // whose value must stay readable.
    ASSERT_EQ(ZVJSON__postURLQS(&m, u, nullptr, "user", "dev", "Password", "hunter2", "valToken", "tok-123",
                                "client_secret", "s3cr3t", (const char*)nullptr),
              BRERR_NONE);
  }
  m->dnref();
  u->dnref();
  bool sawBody = false;
  for (const LogLine& l : cap.lines()) {
    if (l.domain != "JSONURL") continue;
    for (const char* secret : {"hunter2", "tok-123", "s3cr3t"})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    // The search text stops just before the first hidden value, so the test does not depend on
    // what is logged in its place. Without this flag the loop would also pass if nothing were
    // logged.
    if (l.text.find("user=dev&Password=") != std::string::npos) sawBody = true;
  }
  EXPECT_TRUE(sawBody) << "the body line is still logged";
  EXPECT_TRUE(cap.contains("      'user' -> 'dev'\n"));
}

}  // namespace
