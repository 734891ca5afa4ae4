/*
 * Drives the partner sign-in from start to answer, against the emulated service and against small
 * loopback servers. A test writes the settings file, calls VQTarko__startLogin and polls
 * VQTarko__getLoginResponse, which returns BRERR_BUSY while the sign-in runs. The answer is a
 * single string: the reply body on success, an HTTP status such as 401, or -1 when the sign-in
 * ended without a usable reply. The fixture starts the shell first, because without a worker pool
 * a sign-in ends at once with -1.
 */
#include "vqtarko.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

#include "devservice.h"
#include "loopbackpeer.h"
#include "tcpharness.h"
#include "vqtestenv.h"

namespace {

// These two travel as the AppID and AppPassword request headers. The body has fields of the same
// names, but those are filled from appcode and apppin.
const std::string kAppId(172, 'A');
const std::string kAppPassword = std::string(170, 'b') + "==";

class VQTarkoTest : public DevServiceSuite<VQTarkoTest> {
 protected:
  void SetUp() override {
    DevServiceSuite<VQTarkoTest>::SetUp();
    env_.start();
    // Drops whatever was logged earlier, so that partnerLog counts only the test's own requests.
    svc_->clearLog();
  }

  // The partner settings file with the given endpoint and mode.
  void settings(const std::string& endpoint, mode_t mode = 0600) {
    std::string path;
    ASSERT_EQ(VQTarko__settingsPath(&path), BRERR_NONE);
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
    std::ofstream f(path, std::ios::trunc);
    f << "# partner sign-in\nendpoint=" << endpoint << "\nappid=" << kAppId << "\napppassword=" << kAppPassword
      << "\nappcode=KST\napppin=1234\n";
    f.close();
    // Sets the exact mode, whatever the umask gave a new file or an earlier call left on an
    // existing one.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string endpoint() const { return svc_->base() + "/TarkoCloud/LogIn"; }

  // Polls until the sign-in has ended; its answer.
  static std::string answer() {
    std::string out;
    brerror_t rc = BRERR_BUSY;
    // The lambda keeps the last code in rc, so a sign-in that outlasts the wait shows up as
    // BRERR_BUSY in the check below.
    eventually([&] { return (rc = VQTarko__getLoginResponse(&out)) != BRERR_BUSY; }, 30000);
    EXPECT_EQ(rc, BRERR_NONE) << "only the running sign-in may hold the answer back";
    return rc == BRERR_NONE ? out : "(no answer)";
  }

  // Python's reading of the partner requests the emulator logged: one line
  // per request, "status UserName UserPassword AppID AppPassword Origin".
  std::vector<std::vector<std::string>> partnerLog() {
    TempFile log(svc_->control("GET", "/log?kind=partner"));
    // Blanks separate the columns, so those in the user name become underscores, and repr makes
    // quotes and control characters visible. The long header values are reduced to True or False.
    return python_rows("import json\n"
                       "for e in json.load(open('" + log.path() + "'))['entries']:\n"
                       "    a = dict(e.get('args', []))\n"
                       "    h = dict(e['headers'])\n"
                       "    print(e['status'], repr(a.get('UserName')).replace(' ', '_'), a.get('UserPassword'),\n"
                       "          a.get('AppID'), a.get('AppPassword'), a.get('Origin'),\n"
                       "          h.get('AppID') == '" + kAppId + "', h.get('AppPassword') == '" + kAppPassword + "',\n"
                       "          h.get('Content-Type'))\n");
  }

  VQTestEnv env_;
};

TEST_F(VQTarkoTest, SuccessBodyKeptAsItCame) {
  settings(endpoint());
  std::string before;
  EXPECT_EQ(VQTarko__getLoginResponse(&before), BRERR_NOENT) << "nothing before the first sign-in";
  ASSERT_EQ(VQTarko__startLogin("dev@kestrune.test", "kestrune-dev"), BRERR_NONE);
  const std::string got = answer();
  TempFile f(got);
  EXPECT_EQ(run_python("import json\nd = json.load(open('" + f.path() + "'))\n"
                       "print(d['Status'], d['UserName'], len(d['valtoken']) > 20)"),
            "OK dev@kestrune.test True\n");
  EXPECT_EQ(got.substr(0, 2), "{\n") << "the emulator's own layout, not re-written";
  auto rows = partnerLog();
  ASSERT_EQ(rows.size(), 1u);
  // The emulator's log shows the user password as X's but the pin as sent; the shell's own log,
  // checked below, masks both.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"200", "'dev@kestrune.test'", "XXXXXXXXXXXX", "KST", "1234",
                                               "KESTRUNE", "True", "True", "application/json"}));
  env_.stop();
  const std::string log = env_.logText();
  EXPECT_NE(log.find("REQUEST BODY: ['{\"UserName\":\"dev@kestrune.test\",\"UserPassword\":\"XXXXXXXXXXXX\","
                     "\"AppID\":\"KST\",\"AppPassword\":\"XXXXXXXXXXXX\",\"Origin\":\"KESTRUNE\"}']"),
            std::string::npos);
  EXPECT_EQ(log.find("kestrune-dev"), std::string::npos);
  EXPECT_EQ(log.find(kAppPassword), std::string::npos);
  EXPECT_EQ(log.find("valtoken"), std::string::npos) << "the answer is not logged";
}

TEST_F(VQTarkoTest, FailuresEndWithTheirStatusText) {
  struct Case {
    const char* name;
    std::string endpoint;
    const char* user;
    const char* fault;  // a fault rule, or NULL
    const char* want;
  } cases[] = {
      {"wrong account", endpoint(), "dev@kestrune.test", nullptr, "401"},
      {"no such page", svc_->base() + "/TarkoCloud/Nope", "dev@kestrune.test", nullptr, "404"},
      {"scripted 300", endpoint(), "dev@kestrune.test",
       "{\"transfer\": \"POST\", \"path\": \"/TarkoCloud\", \"status\": 300}", "300"},
      {"refused port", "http://127.0.0.1:1/TarkoCloud/LogIn", "dev@kestrune.test", nullptr, "-1"},
      {"plain http elsewhere", "http://partner.invalid/TarkoCloud/LogIn", "dev@kestrune.test", nullptr, "-1"},
      {"not a URL", "partner.invalid/TarkoCloud/LogIn", "dev@kestrune.test", nullptr, "-1"},
      {"body too long", endpoint(), nullptr, nullptr, "-1"},
  };
  // The name alone is longer than the 4095 bytes a body may have, so this sign-in ends before a
  // request goes out.
  const std::string longName(5000, 'n');
  for (const Case& c : cases) {
    // Each sign-in reads the file afresh, so a new endpoint needs no restart of the shell.
    settings(c.endpoint);
    // The rows after the scripted one never reach the emulator, so it does not matter to them
    // whether the rule is still in force.
    if (c.fault) svc_->addFault(c.fault);
    ASSERT_EQ(VQTarko__startLogin(c.user ? c.user : longName.c_str(), "wrong"), BRERR_NONE);
    EXPECT_EQ(answer(), c.want) << c.name;
  }
  // Only the wrong account and the scripted status reached the sign-in
  // endpoint.
  EXPECT_EQ(partnerLog().size(), 2u);
  env_.stop();
  const std::string log = env_.logText();
  EXPECT_NE(log.find("REQUEST FAILED: 404"), std::string::npos);
  // Plain http is accepted for a loopback address, as the tests with a LoopbackPeer rely on, but
  // not for another host.
  EXPECT_NE(log.find("Partner endpoint refused: 'http' is not https"), std::string::npos);
  EXPECT_NE(log.find("REQUEST REFUSED: the body does not fit 4095 bytes"), std::string::npos);
}

TEST_F(VQTarkoTest, QuoteAndBackslashInTheNameStayValidJSON) {
  settings(endpoint());
  ASSERT_EQ(VQTarko__startLogin("we\"ird\\name\x01", "pw"), BRERR_NONE);
  EXPECT_EQ(answer(), "401") << "a JSON body the emulator read (a bad one is 400)";
  auto rows = partnerLog();
  ASSERT_EQ(rows.size(), 1u);
  // repr doubles the backslash and spells out the control character; the C++ literal then doubles
  // each backslash once more.
  EXPECT_EQ(rows[0][1], "'we\"ird\\\\name\\x01'");
}

TEST_F(VQTarkoTest, SettingsMustBePrivate) {
  settings(endpoint(), 0644);
  ASSERT_EQ(VQTarko__startLogin("dev@kestrune.test", "kestrune-dev"), BRERR_NONE);
  EXPECT_EQ(answer(), "-1");
  std::string path;
  ASSERT_EQ(VQTarko__settingsPath(&path), BRERR_NONE);
  // A missing file has to end the same way as a readable one, again without any request.
  unlink(path.c_str());
  ASSERT_EQ(VQTarko__startLogin("dev@kestrune.test", "kestrune-dev"), BRERR_NONE);
  EXPECT_EQ(answer(), "-1");
  EXPECT_TRUE(partnerLog().empty());
  env_.stop();
  EXPECT_NE(env_.logText().find("not a private file (0600) of ours"), std::string::npos);
}

TEST_F(VQTarkoTest, SecondStartWhileOneRunsIsIgnored) {
  // Holds the first reply back, so that the first sign-in is certain to be running when the second
  // is tried.
  std::atomic<bool> release{false};
  std::string seen;
  LoopbackPeer peer([&](int fd, int) {
    std::string got = LoopbackPeer::readHeader(fd);
    // The 4 steps over the blank line after the header. The 60 body bytes are fewer than the body
    // has, yet cover the user name, which ends at byte 19.
    LoopbackPeer::readAtLeast(fd, &got, got.find("\r\n\r\n") + 4 + 60);
    // Stored before the reply is sent; the test reads it only after the answer has arrived.
    seen = got;
    while (!release) usleep(1000);
    const std::string body = "{\"who\":\"first\"}";
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  settings("http://127.0.0.1:" + std::to_string(peer.port()) + "/TarkoCloud/LogIn");
  ASSERT_EQ(VQTarko__startLogin("first", "pw1"), BRERR_NONE);
  ASSERT_TRUE(peer.waitConnections(1));
  EXPECT_EQ(VQTarko__startLogin("second", "pw2"), BRERR_BUSY);
  std::string out;
  EXPECT_EQ(VQTarko__getLoginResponse(&out), BRERR_BUSY);
  // Has to come before answer(), which would otherwise wait for a reply that is being held back.
  release = true;
  EXPECT_EQ(answer(), "{\"who\":\"first\"}");
  EXPECT_NE(seen.find("\"UserName\":\"first\""), std::string::npos);
  EXPECT_EQ(seen.find("second"), std::string::npos);
}

TEST_F(VQTarkoTest, ReplyOverOneMebibyteIsRefused) {
  LoopbackPeer peer([&](int fd, int) {
    LoopbackPeer::readHeader(fd);
    // 1048577 bytes, a single byte over the limit.
    const std::string body(1024 * 1024 + 1, 'x');
    LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  settings("http://127.0.0.1:" + std::to_string(peer.port()) + "/TarkoCloud/LogIn");
  ASSERT_EQ(VQTarko__startLogin("dev", "pw"), BRERR_NONE);
  EXPECT_EQ(answer(), "-1");
}

// Without a worker pool the sign-in cannot be queued: it ends at once and
// leaves the next one free to start.
TEST(VQTarkoNoPool, UnqueuedSignInReleasesTheCounter) {
  // If the first round left its count behind, the second would get BRERR_BUSY.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(VQTarko__startLogin("dev", "pw"), BRERR_NONE) << i;
    std::string out;
    // No polling is needed, as the start call has already ended the sign-in.
    EXPECT_EQ(VQTarko__getLoginResponse(&out), BRERR_NONE);
    EXPECT_EQ(out, "-1");
  }
}

}  // namespace
