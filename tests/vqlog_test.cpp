/*
 * Checks what the program's start and stop do: preferences turn into the log verbosity and the two
 * service addresses, process-wide services appear and go away again, and log lines and uncaught
 * exceptions come out in the expected form. Apart from the death test, each test builds a
 * VQTestEnv, writes any preferences it needs, and only then calls start(). Globals such as
 * g_zvsvcurl__api, g_tp and g_props have to be looked at between start() and stop(), because they
 * are expected to be null afterwards. Where the log text matters, it is read after stop().
 */
#include "vqlog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "brhttp.h"
#include "brthread.h"
#include "vqtestenv.h"
#include "vqutil.h"
#include "zvhttpconnpool.h"
#include "zvproperties.h"
#include "zvurl.h"

namespace {

std::string urlText(IZVURL* url) {
  if (url == nullptr) return "(none)";
  char buf[512];
  url->toString(buf, sizeof buf);
  return buf;
}

// "x.y.z" of the kernel (its reading is checked against Python in
// vqutil_test).
std::string kernelVersion() { return VQUtil__getOSVersion().substr(6); }

// The value is read with its base prefix, so "0x10" must give 16 rather than 10 or 0, while a
// missing preference gives 8. Each case gets a fresh environment, so no preference carries over to
// the next.
TEST(VQLogStart, VerbosityFromPreference) {
  struct Case {
    const char* value;  // NULL: no preference
    int level;
  } cases[] = {{"0x10", 16}, {nullptr, 8}, {"32", 32}, {"", 8}};
  for (const Case& c : cases) {
    VQTestEnv env;
    if (c.value) {
      ASSERT_TRUE(env.pref("logseverity", c.value));
    }
    env.start();
    EXPECT_EQ(brlog_getverbosity(), c.level) << (c.value ? c.value : "none");
  }
}

TEST(VQLogStart, ServiceURLs) {
  struct Case {
    const char* svcurl;
    const char* secure;
    const char* wantPlain;
    const char* wantSecure;
    const char* logLine;  // expected in the log, or NULL
  } cases[] = {
      {"http://api.example.test/svc/api", nullptr, "http://api.example.test/svc/api",
       "https://api.example.test/svc/api", "SVCURL Override: 'http://api.example.test/svc/api'"},
      {"http://h.test:8080/svc/api", nullptr, "http://h.test:8080/svc/api", "https://h.test/svc/api", nullptr},
      {"https://h.test:8443/svc/api", nullptr, "https://h.test:8443/svc/api", "https://h.test:8443/svc/api", nullptr},
      {nullptr, nullptr, VQLOG_BUILTIN_SVCURL, "https://svc.kestrune.com/svc/api", nullptr},
      {"no url at all", nullptr, VQLOG_BUILTIN_SVCURL, "https://svc.kestrune.com/svc/api",
       "SVCURL Override does not parse; keeping the default"},
      {"http://h.test/svc/api", "https://s.test:9443/svc/api", "http://h.test/svc/api", "https://s.test:9443/svc/api",
       "SVCURLSECURE Override: 'https://s.test:9443/svc/api'"},
      {"http://h.test/svc/api", "bad secure", "http://h.test/svc/api", "https://h.test/svc/api",
       "SVCURLSECURE Override does not parse; keeping the default"},
  };
  for (const Case& c : cases) {
    VQTestEnv env;
    if (c.svcurl) {
      ASSERT_TRUE(env.pref("svcurl", c.svcurl));
    }
    if (c.secure) {
      ASSERT_TRUE(env.pref("svcurlsecure", c.secure));
    }
    env.start();
    EXPECT_EQ(urlText(g_zvsvcurl__api), c.wantPlain) << (c.svcurl ? c.svcurl : "none");
    EXPECT_EQ(urlText(g_zvsvcurl__secure), c.wantSecure) << (c.svcurl ? c.svcurl : "none");
    // The addresses are compared before this call because stopping releases them; the log is
    // searched after it.
    env.stop();
    if (c.logLine) {
      EXPECT_NE(env.logText().find(c.logLine), std::string::npos) << c.logLine;
    }
  }
}

// Addresses a test or an earlier start left behind give way to the
// preferences; under the leak checker a replaced address not released fails.
TEST(VQLogStart, AddressesSetBeforeTheStartAreReplaced) {
  ASSERT_EQ(ZVURL__newFromString(&g_zvsvcurl__api, "http://early.test/svc/api"), BRERR_NONE);
  ASSERT_EQ(ZVURL__newFromString(&g_zvsvcurl__secure, "https://early.test/svc/api"), BRERR_NONE);
  VQTestEnv env;
  ASSERT_TRUE(env.useService("http://h.test/svc/api"));
  env.start();
  EXPECT_EQ(urlText(g_zvsvcurl__api), "http://h.test/svc/api");
  // Plain http is expected here too, unlike in ServiceURLs, where svcurl alone yields an https
  // address.
  EXPECT_EQ(urlText(g_zvsvcurl__secure), "http://h.test/svc/api");
  env.stop();
  EXPECT_EQ(g_zvsvcurl__api, nullptr);
}

TEST(VQLogStart, UserAgentNamesProductAndKernel) {
  VQTestEnv env;
  env.start();
  char ua[256];
  BRHTTP__getUserAgent(ua, sizeof ua);
  // The leading space is part of the match: it separates the product from whatever precedes it in
  // the full user agent, which the test leaves open.
  const std::string want = " KestruneBackup/4.5.5.27 Linux/" + kernelVersion();
  const std::string got = ua;
  // Stops the test when the agent is too short, since the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(got.size() - want.size()), want);
  env.stop();
  EXPECT_NE(env.logText().find("User Agent '" + want + "'"), std::string::npos);
}

TEST(VQLogStart, SetsUpAndTakesDownProcessServices) {
  VQTestEnv env;
  env.start();
  char name[64];
  snprintf(name, sizeof name, "%s", brthread__getname(brthread__current()));
  EXPECT_STREQ(name, "MAIN");
  EXPECT_NE(g_tp, nullptr);
  EXPECT_NE(g_props, nullptr);
  IZVHTTPConnPool* pool = nullptr;
  ASSERT_EQ(ZVHTTPConnPool__getInstance(&pool), BRERR_NONE);
  // Gives back the reference that getInstance handed out; the pointer is used again below only to
  // receive the result of a lookup that must fail.
  pool->dnref();
  ZVProperties* props = nullptr;
  ASSERT_EQ(ZVProperties__getInstance(&props), BRERR_NONE);
  EXPECT_EQ(props, g_props);
  props->dnref();
  // The store is the program's own domain: a value written through it is
  // read back by the preferences layer.
  ASSERT_EQ(g_props->putProperty("probe", "v1"), BRERR_NONE);
  // Root reads the value back from the any-user scope, everyone else from their own user scope.
  std::string back;
  EXPECT_EQ(pfprefs__copyValue(("com.kestrune." + env.name()).c_str(), "probe",
                               geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER, &back),
            BRERR_NONE);
  EXPECT_EQ(back, "v1");

  EXPECT_EQ(env.stop(), BRERR_NONE);
  EXPECT_EQ(g_tp, nullptr);
  EXPECT_EQ(g_props, nullptr);
  EXPECT_EQ(ZVHTTPConnPool__getInstance(&pool), BRERR_NOENT);
  EXPECT_EQ(ZVProperties__getInstance(&props), BRERR_NOENT);
  const std::string log = env.logText();
  const size_t start = log.find("*** Application com.kestrune." + env.name() + " starting");
  const size_t end = log.find("*** Application Gracefully exiting");
  // Both positions are checked on their own because npos is the largest size_t: with the exit line
  // absent, start < end would still hold.
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
}

// The format string has no newline, yet the logged line must end with one. No preference is set,
// so verbosity is 8, which lets INFO through and holds DEBUG back.
TEST(VQLogLine, FormatsAndEndsTheLine) {
  VQTestEnv env;
  env.start();
  VQLog("SCRIPT", BRLOG_SEVERITY_INFO, "%s: %d called", "probe", 42);
  VQLog("SCRIPT", BRLOG_SEVERITY_DEBUG, "not wanted at verbosity 8");
  env.stop();
  const std::string log = env.logText();
  EXPECT_NE(log.find("probe: 42 called\n"), std::string::npos);
  EXPECT_EQ(log.find("not wanted"), std::string::npos);
}

// The statement runs in a child process, so the replaced terminate handler and the added log sink
// do not reach the other tests. The sink is needed because the pattern is matched against standard
// error.
TEST(VQLogDeathTest, UncaughtExceptionIsLoggedWithTypeReasonAndStack) {
  EXPECT_DEATH(
      {
        log_to_stderr();
        std::set_terminate(VQLog_uncaughtExceptionHandler);
        // Thrown on a thread of its own: nothing catches it there.
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      "UNCAUGHT EXCEPTION.*Exception:.*name: std::runtime_error.*reason: disk on fire.*userInfo: .*Call Stack:");
}

}  // namespace
