#include "zvurl.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"
#include "zvmemstream.h"
#include "zvvquri.h"

namespace {

std::string str(const char* s) { return s ? s : "<null>"; }

std::string printed(IZVURL* u) {
  IZVStr* s = u->toString();
  std::string out = s->getString();
  s->dnref();
  char buf[512];
  EXPECT_EQ(u->toString(buf, sizeof(buf)), (int)out.size());
  EXPECT_EQ(out, buf);
  return out;
}

TEST(ZVURL, ParseTable) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* path;
    const char* user;
    const char* password;
    const char* prints;
  } cases[] = {
      {"http://host/svc/api", "http", "host", 80, "/svc/api", NULL, NULL, "http://host/svc/api"},
      {"https://u:p@host:8443/a%20b?x=1+2", "https", "host", 8443, "/a b?x=1 2", "u", "p",
       "https://u:p@host:8443/a b?x=1 2"},
      {"file:///tmp/a+b", "file", NULL, 0, "/tmp/a+b", NULL, NULL, "file:///tmp/a+b"},
      {"http://h/tmp/a+b", "http", "h", 80, "/tmp/a b", NULL, NULL, "http://h/tmp/a b"},
      {"ftp://host", "ftp", "host", 0, NULL, NULL, NULL, "ftp://host/"},
      {"http://user@host:81", "http", "host", 81, NULL, "user", NULL, "http://user@host:81/"},
      {"http://a:b@c/x@y", "http", "c", 80, "/x@y", "a", "b", "http://a:b@c/x@y"},
      {"https://h:443/", "https", "h", 443, "/", NULL, NULL, "https://h/"},
      {"http://h:8080", "http", "h", 8080, NULL, NULL, NULL, "http://h:8080/"},
      {"file://h:99/x", "file", "h", 99, "/x", NULL, NULL, "file://h:99/x"},
      {"http://h:65535/", "http", "h", 65535, "/", NULL, NULL, "http://h:65535/"},
      {"http://:@h/", "http", "h", 80, "/", NULL, NULL, "http://h/"},
      {"http://h/a%2", "http", "h", 80, "/a", NULL, NULL, "http://h/a"},
      {"http://h/a%00b", "http", "h", 80, "/a", NULL, NULL, "http://h/a"},
      {"HTTP://h/", "HTTP", "h", 0, "/", NULL, NULL, "HTTP://h/"},
      {"xqxlxqxmon.501://x", "xqxlxqxmon.501", "x", 0, NULL, NULL, NULL, "xqxlxqxmon.501://x/"},
      {"abcdefghijklmnopqrstuvwxyz0123456789://h/", "abcdefghijklmnopqrstuvwxyz01234", "h", 0, "/", NULL,
       NULL, "abcdefghijklmnopqrstuvwxyz01234://h/"},
  };
  for (const auto& c : cases) {
    IZVURL* u = NULL;
    ASSERT_EQ(ZVURL__newFromString(&u, c.text), 0) << c.text;
    EXPECT_STREQ(u->getScheme(), c.scheme) << c.text;
    EXPECT_EQ(str(u->getHostname()), str(c.host)) << c.text;
    EXPECT_EQ(u->getPort(), c.port) << c.text;
    EXPECT_EQ(str(u->getPath()), str(c.path)) << c.text;
    EXPECT_EQ(str(u->getUser()), str(c.user)) << c.text;
    EXPECT_EQ(str(u->getPassword()), str(c.password)) << c.text;
    EXPECT_EQ(printed(u), c.prints) << c.text;
    u->dnref();
  }
}

TEST(ZVURL, Refusals) {
  LogCapture log;
  const struct {
    const char* text;
    brerror_t rc;
  } cases[] = {
      {"no scheme here", -1},
      {"http:/x", -1},
      {NULL, -1},
      // 16 bits would keep 70000 as 4464 and connect to the wrong port.
      {"http://host:70000/", -6},
      {"http://host:65536", -6},
      {"http://u:secret@host:99999999999999/", -6},
      {"u:secret@host/x", -1},
  };
  for (const auto& c : cases) {
    IZVURL* u = (IZVURL*)0x77;
    EXPECT_EQ(ZVURL__newFromString(&u, c.text), c.rc) << str(c.text);
    EXPECT_EQ(u, (IZVURL*)0x77);
  }
  EXPECT_TRUE(log.contains("Unable to parse url 'no scheme here'"));
  for (const LogLine& l : log.lines()) EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
}

TEST(ZVURL, PasswordNeverLogged) {
  LogCapture log;
  int was = brlog_getverbosity();
  brlog_setverbosity(40);
  IZVURL* u = NULL;
  ASSERT_EQ(ZVURL__newFromString(&u, "https://alice:s3cr3tpw@host/p%20q"), 0);
  brlog_setverbosity(was);
  EXPECT_STREQ(u->getPassword(), "s3cr3tpw");
  bool sawParse = false;
  for (const LogLine& l : log.lines()) {
    EXPECT_EQ(l.text.find("s3cr3tpw"), std::string::npos) << l.text;
    if (l.text.find("Parsed url") != std::string::npos) {
      sawParse = true;
      EXPECT_NE(l.text.find("alice:********@host"), std::string::npos) << l.text;
      EXPECT_NE(l.text.find("pw '********'"), std::string::npos) << l.text;
    }
  }
  EXPECT_TRUE(sawParse);
  u->dnref();
}

TEST(ZVURL, FactoriesAndCopy) {
  const struct {
    const char* scheme;
    unsigned port;
    unsigned expect;
  } ports[] = {{NULL, 0, 80}, {"http", 0, 80}, {"https", 0, 443}, {"ftp", 0, 0}, {"https", 8443, 8443}};
  for (const auto& c : ports) {
    IZVURL* u = NULL;
    ASSERT_EQ(ZVURL__new(&u, c.scheme, "h", c.port, "/a%20b"), 0);
    EXPECT_EQ(u->getPort(), c.expect) << str(c.scheme);
    EXPECT_STREQ(u->getScheme(), c.scheme ? c.scheme : "http");
    EXPECT_STREQ(u->getPath(), "/a%20b");  // parts are taken as given
    u->dnref();
  }
  IZVURL* u = (IZVURL*)0x1;
  EXPECT_EQ(ZVURL__new(&u, "http", "h", 70000, "/"), BRERR_INVAL);
  EXPECT_EQ(u, (IZVURL*)0x1);

  ASSERT_EQ(ZVURL__newFileURL(&u, "/Users/me/a+b c"), 0);
  EXPECT_STREQ(u->getScheme(), "file");
  EXPECT_EQ(u->getHostname(), nullptr);
  EXPECT_EQ(u->getPort(), 0);
  EXPECT_STREQ(u->getPath(), "/Users/me/a+b c");
  u->dnref();
  ASSERT_EQ(ZVURL__newFileURL(&u, "file:///x/a%41+"), 0);
  EXPECT_STREQ(u->getPath(), "/x/aA+");
  u->dnref();

  IZVURL* src = NULL;
  ASSERT_EQ(ZVURL__newFromString(&src, "https://u:p@h:444/path"), 0);
  IZVURL* copy = NULL;
  ASSERT_EQ(ZVURL__copy(&copy, src), 0);
  EXPECT_NE(copy, src);
  EXPECT_EQ(ZVURL__compare(copy, src), 0);
  EXPECT_EQ(src->setPath("/changed"), BRERR_NONE);
  EXPECT_STREQ(copy->getPath(), "/path");
  src->dnref();
  copy->dnref();
}

TEST(ZVURL, Setters) {
  IZVURL* u = NULL;
  ASSERT_EQ(ZVURL__newFromString(&u, "http://h/"), 0);
  EXPECT_EQ(u->setScheme("https-with-a-really-long-scheme-name"), 0);
  EXPECT_EQ(strlen(u->getScheme()), 31u);
  EXPECT_EQ(u->setScheme("https"), BRERR_NONE);
  EXPECT_EQ(u->setPort(443), BRERR_NONE);
  EXPECT_EQ(u->setHostname(NULL), BRERR_NONE);
  EXPECT_EQ(printed(u), "https:///");
  EXPECT_EQ(u->setHostname("x"), BRERR_NONE);
  EXPECT_EQ(u->setPassword("pw"), BRERR_NONE);  // a password without a user is not printed
  EXPECT_EQ(printed(u), "https://x/");
  EXPECT_EQ(u->setUser("me"), BRERR_NONE);
  EXPECT_EQ(u->setPort(444), BRERR_NONE);
  EXPECT_EQ(printed(u), "https://me:pw@x:444/");
  char small[8];
  EXPECT_EQ(u->toString(small, sizeof(small)), 20);
  EXPECT_STREQ(small, "https:/");
  u->dnref();
}

TEST(ZVURL, ServiceURLBuilders) {
  typedef brerror_t (*Builder)(const char*, IZVURL**);
  const struct {
    Builder b;
    const char* in;
    const char* path;
  } cases[] = {
      {ZVURL__xconnectURLFromSvcURL, "http://h/svc/api", "/svc/xconnect"},
      {ZVURL__xconnectURLFromSvcURL, "http://h/svc/api/", "/svc/xconnect"},
      {ZVURL__xconnectURLFromSvcURL, "http://h/svc/API", "/svc/API"},
      {ZVURL__xconnectURLFromSvcURL, "http://h/svc/xconnect", "/svc/xconnect"},
      {ZVURL__filesURLFromSvcURL, "http://h/svc/api", "/svc/files"},
      {ZVURL__filesURLFromSvcURL, "http://h/svc/xconnect/", "/svc/files"},
      {ZVURL__filesURLFromSvcURL, "http://h/api", "/api"},
      {ZVURL__filesURLFromSvcURL, "http://h/api/", "/api/"},
      {ZVURL__filesURLFromSvcURL, "http://h/other", "/other"},
      {ZVURL__filesURLFromSvcURL, "http://h/myapi", "/myapi"},
      {ZVURL__apiURLFromSvcURL, "https://h:8443/svc/xconnect", "/svc/api"},
      {ZVURL__apiURLFromSvcURL, "https://h/svc/api", "/svc/api"},
      {ZVURL__apiURLFromSvcURL, "https://h/xconnect", "/xconnect"},
  };
  for (const auto& c : cases) {
    IZVURL* u = NULL;
    ASSERT_EQ(c.b(c.in, &u), 0) << c.in;
    EXPECT_STREQ(u->getPath(), c.path) << c.in;
    u->dnref();
  }
  IZVURL* u = (IZVURL*)0x1;
  EXPECT_EQ(ZVURL__filesURLFromSvcURL("svc/api", &u), BRERR_UNSPECIFIED);
  EXPECT_EQ(u, (IZVURL*)0x1);
  ASSERT_EQ(ZVURL__filesURLFromSvcURL("https://h:8443/svc/api", &u), 0);
  EXPECT_EQ(printed(u), "https://h:8443/svc/files");
  u->dnref();
}

TEST(ZVURL, CompareIsATotalOrder) {
  std::vector<const char*> texts = {"http://a/x", "http://a/y", "http://b/x", "https://a/x", "http://a:81/x",
                                    "http://u@a/x", "http://u:p@a/x", "http://u:q@a/x", "file:///x"};
  std::vector<IZVURL*> urls;
  for (const char* t : texts) {
    IZVURL* u = NULL;
    ASSERT_EQ(ZVURL__newFromString(&u, t), 0);
    urls.push_back(u);
  }
  EXPECT_LT(ZVURL__compare(NULL, urls[0]), 0);
  EXPECT_GT(ZVURL__compare(urls[0], NULL), 0);
  EXPECT_EQ(ZVURL__compare(NULL, NULL), 0);
  EXPECT_LT(ZVURL__compare(urls[0], urls[1]), 0);  // path
  EXPECT_LT(ZVURL__compare(urls[0], urls[4]), 0);  // port 80 < 81
  EXPECT_LT(ZVURL__compare(urls[0], urls[5]), 0);  // no user first
  EXPECT_LT(ZVURL__compare(urls[6], urls[7]), 0);  // password
  for (IZVURL* a : urls)
    for (IZVURL* b : urls) {
      int ab = ZVURL__compare(a, b), ba = ZVURL__compare(b, a);
      EXPECT_EQ(ab == 0, a == b);
      EXPECT_EQ(ab < 0, ba > 0);
    }
  for (IZVURL* u : urls) u->dnref();
}

TEST(ZVURL, UnsafeChars) {
  EXPECT_EQ(ZVURL__hasURLUnsafeChars("/a-b.c/d_e~f:%20", -1), 0);
  EXPECT_EQ(ZVURL__hasURLUnsafeChars("/a b", -1), 1);
  EXPECT_EQ(ZVURL__hasURLUnsafeChars("/a b", 2), 0);
  EXPECT_EQ(ZVURL__hasURLUnsafeChars("/a?b", -1), 1);
  EXPECT_EQ(ZVURL__hasURLUnsafeChars("\r", -1), 1);
}

// An address that cannot make its text (as without memory).
class TextlessURI final : public ZVObjBase<IZVURI> {
 public:
  IZVStr* toString() override { return NULL; }
  const char* getScheme() override { return "none"; }
  void* ifcfor(zvtype_t) override { return NULL; }
};

TEST(ZVURI, TextOfEveryKindOfAddressAndItsFallback) {
  IZVURL* url = NULL;
  ASSERT_EQ(ZVURL__newFromString(&url, "https://me@host.example:8443/a/b"), BRERR_NONE);
  IZVVQURI* vq = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&vq, "dev", "svc", "file"), BRERR_NONE);
  TextlessURI* textless = new TextlessURI();
  const struct {
    IZVURI* uri;
    const char* none;
    std::string want;
  } cases[] = {
      {url, "?", "https://me@host.example:8443/a/b"},
      {vq, "?", "xqxvq://dev:svc:file"},
      {NULL, "", ""},
      {NULL, "?", "?"},
      {textless, "?", "?"},
      {textless, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZVURI__text(c.uri, c.none), c.want) << c.want;
    // Borrowed: the caller's reference is the only one left.
    if (c.uri != NULL) {
      EXPECT_EQ(c.uri->upref(), 2u);
      EXPECT_EQ(c.uri->dnref(), 1u);
    }
  }
  EXPECT_EQ(ZVURI__text(url), ZVURI__text(url, "?")) << "the default fallback is only for no text";
  EXPECT_EQ(ZVURI__text(NULL), "");
  textless->dnref();
  vq->dnref();
  url->dnref();
}

// --- percent-coding -------------------------------------------------------------------

TEST(ZVURLCoding, DecodeTable) {
  const struct {
    const char* in;
    int count;
    int size;
    const char* scheme;
    const char* out;
    int rc;
  } cases[] = {
      {"/a%2", -1, 64, "http", "/a", -4},
      {"%41%42", -1, 64, "http", "AB", 2},
      {"abcdef", -1, 4, "http", "abc", 6},
      {"abc", -1, 4, "http", "abc", 3},
      {"a+b", -1, 64, "file", "a+b", 3},
      {"a+b", -1, 64, NULL, "a b", 3},
      {"%4g", -1, 64, "http", "", -2},
      {"x%", -1, 64, "http", "x", -2},
      {"%e9%E9", -1, 64, "http", "\xe9\xe9", 2},
      {"%41%42", 3, 64, "http", "A", 1},
      {"%41%42", 4, 64, "http", "A", -4},
      // A decoded NUL would cut the text short wherever it is copied.
      {"%00", -1, 64, "http", "", -1},
      {"ab%00cd", -1, 64, "http", "ab", -3},
      {"%0d%0a", -1, 64, "http", "\r\n", 2},
      {"", -1, 64, "http", "", 0},
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(ZVURL__decodePathn(c.in, c.count, out, c.size, c.scheme), c.rc) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  EXPECT_EQ(ZVURL__decodePath("%41bc", NULL, 0, NULL), 3);
  char one = 'Q';
  EXPECT_EQ(ZVURL__decodePath("xyz", &one, 0, NULL), 3);
  EXPECT_EQ(one, 'Q');
}

TEST(ZVURLCoding, EncodeTable) {
  const struct {
    const char* in;
    unsigned flags;
    int size;
    const char* out;
    int rc;
  } cases[] = {
      {"/a b/\xc3\xa9", 0, 64, "/a%20b/%c3%a9", 13},
      {"/a b/\xc3\xa9", 0x3, 64, "%2Fa+b%2F%C3%A9", 15},
      {"a-b.c:d", 0x4, 64, "a%2db%2ec:d", 11},
      {"a b", 0x5, 64, "a+b", 3},
      {"abc def", 0, 6, "abc%2", 9},
      {"", 0, 64, "", 0},
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(ZVURL__encodePath(c.in, out, c.size, c.flags), c.rc) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char out[16];
  EXPECT_EQ(ZVURL__encodePathn("a b c", 2, out, sizeof(out), 0), 4);
  EXPECT_STREQ(out, "a%20");
  EXPECT_EQ(ZVURL__encodePath("a b", NULL, 0, 0), 5);
}

std::string hexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Runs python3 over one hex-encoded input per line; returns its output lines.
std::vector<std::string> python(const std::string& program, const std::vector<std::string>& inputs) {
  char path[] = "/tmp/zvurl_test_XXXXXX";
  int fd = mkstemp(path);
  std::string data;
  for (const std::string& s : inputs) data += hexOf(s) + "\n";
  EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
  std::string cmd = "python3 -c '" + program + "' < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char line[65536];
  while (p && fgets(line, sizeof(line), p)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = '\0';
    out.push_back(line);
  }
  if (p) pclose(p);
  unlink(path);
  return out;
}

std::vector<std::string> randomByteStrings(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<std::string> v;
  for (int i = 0; i < count; i++) {
    std::string s;
    int len = (int)(rng() % 40);
    for (int j = 0; j < len; j++) {
      unsigned r = rng() % 4;
      // Weighted towards the interesting bytes: kept ones, ' ', '+', '%'.
      unsigned char c = r == 0 ? (unsigned char)" +%/:-._~"[rng() % 9] : (unsigned char)(1 + rng() % 255);
      s += (char)c;
    }
    v.push_back(s);
  }
  return v;
}

// Each flag set against the Python standard library's quoting on random
// bytes (Python's escapes lowered where ours are lower case).
TEST(ZVURLCoding, EncodeMatchesPythonUrllib) {
  if (system("python3 -c 'import urllib.parse' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  const struct {
    unsigned flags;
    const char* expr;  // Python over the bytes b
    bool upper;
  } sets[] = {
      {0x0, "quote(b, safe=\"/:\")", false},
      {0x1, "quote_plus(b, safe=\"/:\")", false},
      {0x2, "quote(b, safe=\"\")", true},
      {0x3, "quote_plus(b, safe=\"\")", true},
      {0x4, "quote(b, safe=\":\").replace(\"-\", \"%2d\").replace(\".\", \"%2e\")", false},
      {0x5, "quote_plus(b, safe=\":\").replace(\"-\", \"%2d\").replace(\".\", \"%2e\")", false},
  };
  std::vector<std::string> inputs = randomByteStrings(42, 300);
  for (const auto& s : sets) {
    std::string prog = std::string("import sys, re\nfrom urllib.parse import quote, quote_plus\n"
                                   "low = lambda t: re.sub(\"%[0-9A-F]{2}\", lambda m: m.group(0).lower(), t)\n"
                                   "for line in sys.stdin:\n"
                                   "    b = bytes.fromhex(line.strip())\n"
                                   "    print(") +
                       (s.upper ? "" : "low") + "(" + s.expr + "))\n";
    std::vector<std::string> expect = python(prog, inputs);
    ASSERT_EQ(expect.size(), inputs.size()) << s.expr;
    for (size_t i = 0; i < inputs.size(); i++) {
      char out[512];
      int n = ZVURL__encodePath(inputs[i].c_str(), out, sizeof(out), s.flags);
      ASSERT_EQ(n, (int)strlen(out));
      EXPECT_EQ(std::string(out), expect[i]) << "flags " << s.flags << " #" << i;
    }
  }
}

// A component goes out in runs: the stream sees one write per unchanged run
// and one per escape, and the count is of characters written.
class RecordingStream : public ZVMemStream {
 public:
  RecordingStream() : ZVMemStream(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED, nullptr, 64, nullptr) {}
  brssize_t write(const void* data, brsize_t len) override {
    writes.emplace_back(static_cast<const char*>(data), len);
    return ZVMemStream::write(data, len);
  }
  std::string text() {
    void* b = nullptr;
    brsize_t n = 0;
    EXPECT_EQ(getBuffer(&b, &n), BRERR_NONE);
    return std::string(static_cast<const char*>(b), n);
  }
  std::vector<std::string> writes;
};

TEST(ZVURLCoding, EncodeComponentWritesRunsAndEscapes) {
  RecordingStream s;
  EXPECT_EQ(ZVURL__encodeComponent("a b&c", -1, &s), 9);
  EXPECT_EQ(s.text(), "a%20b%26c");
  EXPECT_EQ(s.writes, (std::vector<std::string>{"a", "%20", "b", "%26", "c"}));
  RecordingStream none;
  EXPECT_EQ(ZVURL__encodeComponent("abc", 0, &none), 0);
  EXPECT_TRUE(none.writes.empty());
  RecordingStream counted;
  EXPECT_EQ(ZVURL__encodeComponent("x~y.z/q", 5, &counted), 5);
  EXPECT_EQ(counted.text(), "x~y.z");
}

// A stream that takes less than it is given, or refuses, ends the encoding
// with an error: a caller that counted on the characters it asked for would
// take a cut text for the whole.
TEST(ZVURLCoding, EncodeComponentStopsAtAWriteThatFails) {
  char room[4];
  ZVMemStream full(ZVSTREAM_WRITE, room, sizeof room, NULL);
  EXPECT_EQ(ZVURL__encodeComponent("a b&c", -1, &full), BRERR_NOSPACE);  // "a%20" fits, "b" does not
  EXPECT_EQ(std::string(room, 4), "a%20");
  ZVMemStream readOnly(ZVSTREAM_READ, room, sizeof room, NULL);
  EXPECT_EQ(ZVURL__encodeComponent("a", -1, &readOnly), BRERR_INVAL);
}

TEST(ZVURLCoding, EncodeComponentMatchesPythonQuote) {
  std::vector<std::string> inputs = randomByteStrings(99, 300);
  std::vector<std::string> expect = python(
      "import sys\nfrom urllib.parse import quote\n"
      "for line in sys.stdin:\n"
      "    print(quote(bytes.fromhex(line.strip()), safe=\"-_.~\"))\n",
      inputs);
  ASSERT_EQ(expect.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    RecordingStream s;
    int n = ZVURL__encodeComponent(inputs[i].c_str(), (int)inputs[i].size(), &s);
    EXPECT_EQ(s.text(), expect[i]) << "#" << i;
    EXPECT_EQ(n, (int)expect[i].size());
  }
}

TEST(ZVURLCoding, DecodeMatchesPythonUrllib) {
  if (system("python3 -c 'import urllib.parse' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  // Valid encoded texts: the encodings of random bytes, plus raw '+'.
  std::vector<std::string> inputs;
  for (const std::string& raw : randomByteStrings(7, 300)) {
    char enc[512];
    ZVURL__encodePath(raw.c_str(), enc, sizeof(enc), (unsigned)(raw.size() % 6));
    inputs.push_back(std::string(enc) + (raw.size() % 3 == 0 ? "+x" : ""));
  }
  std::vector<std::string> plus = python(
      "import sys\nfrom urllib.parse import unquote_to_bytes\n"
      "for line in sys.stdin:\n"
      "    s = bytes.fromhex(line.strip())\n"
      "    print(unquote_to_bytes(s.replace(b\"+\", b\" \")).hex())\n",
      inputs);
  std::vector<std::string> keep = python(
      "import sys\nfrom urllib.parse import unquote_to_bytes\n"
      "for line in sys.stdin:\n"
      "    print(unquote_to_bytes(bytes.fromhex(line.strip())).hex())\n",
      inputs);
  ASSERT_EQ(plus.size(), inputs.size());
  ASSERT_EQ(keep.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    char out[512];
    int n = ZVURL__decodePath(inputs[i].c_str(), out, sizeof(out), "http");
    EXPECT_EQ(hexOf(std::string(out, (size_t)n)), plus[i]) << inputs[i];
    n = ZVURL__decodePath(inputs[i].c_str(), out, sizeof(out), "file");
    EXPECT_EQ(hexOf(std::string(out, (size_t)n)), keep[i]) << inputs[i];
  }
}

// --- drive volumes ----------------------------------------------------------------------

// Checks under a scope give the answers of checks made one by one, in any
// order, for every shape of path the scope's short cuts treat apart: a
// missing or existing last component, links as last component or on the
// way, "." and "..", a trailing slash, a file taken for a folder.  vol is a
// folder on the volume whose root holds the marker.
void expectScopeAnswersAsSingleChecks(const std::string& vol) {
  ScratchFolder links("zvurl_scope_");
  ASSERT_FALSE(links.path().empty());
  const std::string lnk = links.path();
  ASSERT_EQ(symlink(vol.c_str(), (lnk + "/v").c_str()), 0);
  ASSERT_EQ(symlink((vol + "/real.jpg").c_str(), (lnk + "/f").c_str()), 0);
  ASSERT_EQ(symlink("/usr", (lnk + "/u").c_str()), 0);
  ASSERT_EQ(mkdir((lnk + "/d").c_str(), 0700), 0);
  FILE* f = fopen((vol + "/real.jpg").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const struct {
    std::string path;
    int onDrive;
  } cases[] = {
      {vol + "/missing.jpg", 1},  {vol + "/real.jpg", 1},     {lnk + "/v", 1},
      {lnk + "/v/real.jpg", 1},   {lnk + "/v/missing.jpg", 0}, {lnk + "/v/..", 1},
      {lnk + "/v/.", 1},          {lnk + "/v/", 1},            {lnk + "/f", 1},
      {lnk + "/d/../v", 1},       {lnk + "/u/lib", 0},         {lnk + "/d/x", 0},
      {lnk + "/nodir/x", 0},      {vol + "/real.jpg/x", 1},    {lnk + "/f/x", 0},
      {"/dev/shm", 1},            {"/usr/lib", 0},             {"/", 0},
  };
  std::vector<IZVURL*> urls;
  for (const auto& c : cases) {
    IZVURL* u = NULL;
    ASSERT_EQ(ZVURL__newFileURL(&u, c.path.c_str()), 0);
    urls.push_back(u);
    EXPECT_EQ(ZVURL__isOnKestruneDrive(u), c.onDrive) << c.path;
  }
  for (int backwards = 0; backwards < 2; backwards++) {
    ZVURLDriveCheckScope scope;
    ZVURLDriveCheckScope nested;
    for (size_t k = 0; k < urls.size(); k++) {
      const size_t i = backwards ? urls.size() - 1 - k : k;
      EXPECT_EQ(ZVURL__isOnKestruneDrive(urls[i]), cases[i].onDrive) << cases[i].path << " backwards " << backwards;
    }
  }
  for (IZVURL* u : urls) u->dnref();
  unlink((vol + "/real.jpg").c_str());
}

TEST(ZVURL, IsOnKestruneDrive) {
  // /dev/shm is its own mount on this platform; its root can carry the
  // marker for the length of the test.
  struct stat st;
  if (stat("/dev/shm", &st) != 0 || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  const char* marker = "/dev/shm/.com.kestrune.KestruneDrive";
  if (access(marker, F_OK) == 0) GTEST_SKIP() << "marker already present";
  char dir[] = "/dev/shm/zvurl_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string inside = std::string(dir) + "/photo.jpg";

  IZVURL *onVolume = NULL, *elsewhere = NULL, *root = NULL;
  ASSERT_EQ(ZVURL__newFileURL(&onVolume, inside.c_str()), 0);
  ASSERT_EQ(ZVURL__newFileURL(&elsewhere, "/usr/lib"), 0);
  ASSERT_EQ(ZVURL__newFileURL(&root, "/dev/shm"), 0);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(onVolume), 0);

  FILE* f = fopen(marker, "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(onVolume), 1);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(root), 1);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(elsewhere), 0);
  // A symbolic link elsewhere that leads onto the volume.
  char linkdir[] = "/tmp/zvurl_link_XXXXXX";
  ASSERT_NE(mkdtemp(linkdir), nullptr);
  std::string link = std::string(linkdir) + "/l";
  ASSERT_EQ(symlink(dir, link.c_str()), 0);
  IZVURL* viaLink = NULL;
  ASSERT_EQ(ZVURL__newFileURL(&viaLink, link.c_str()), 0);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(viaLink), 1);
  expectScopeAnswersAsSingleChecks(dir);
  {
    // A scope keeps what its own thread found; another thread, checking
    // meanwhile without a scope, sees the marker go at once.
    ZVURLDriveCheckScope scope;
    EXPECT_EQ(ZVURL__isOnKestruneDrive(onVolume), 1);
    unlink(marker);
    int elsewhereSaw = -1;
    std::thread other([&] { elsewhereSaw = ZVURL__isOnKestruneDrive(onVolume); });
    other.join();
    EXPECT_EQ(elsewhereSaw, 0);
    EXPECT_EQ(ZVURL__isOnKestruneDrive(onVolume), 1);
  }
  EXPECT_EQ(ZVURL__isOnKestruneDrive(onVolume), 0);
  EXPECT_EQ(ZVURL__isOnKestruneDrive(NULL), 0);

  unlink(link.c_str());
  rmdir(linkdir);
  rmdir(dir);
  for (IZVURL* u : {onVolume, elsewhere, root, viaLink}) u->dnref();
}

}  // namespace
