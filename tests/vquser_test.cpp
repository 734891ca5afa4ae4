/*
 * Creates users from a token or from an e-mail address and password, and checks the fields, the
 * number of service calls and what reaches the log. With the verify flag set, creating a user from
 * a token costs one getUser call, which supplies the e-mail address and screen name; without it
 * the token is taken as given. The help address comes from a further call and is passed on only if
 * it is a web address.
 */
#include "vquser.h"

#include <gtest/gtest.h>

#include <string>

#include "devservice.h"
#include "loopbackpeer.h"
#include "vqtestenv.h"

namespace {

class VQUserTest : public DevServiceSuite<VQUserTest> {
 protected:
  void SetUp() override {
    DevServiceSuite<VQUserTest>::SetUp();
    ASSERT_TRUE(env_.useService(svc_->apiURL()));
    env_.start();
    // Start-up may have made calls of its own; clearing them keeps the counts below to those of
    // the test.
    svc_->clearLog();
  }
  int calls(const std::string& method) {
    TempFile log(svc_->control("GET", "/log?kind=rpc&method=" + method));
    return std::stoi(run_python("import json\nprint(len(json.load(open('" + log.path() + "'))['entries']))"));
  }
  VQTestEnv env_;
};

TEST_F(VQUserTest, VerifiedTokenReadsEmailAndScreenName) {
  VQUser* user = nullptr;
  ASSERT_EQ(VQUser__newWithValtoken(&user, svc_->valtoken().c_str(), 1), BRERR_NONE);
  EXPECT_STREQ(user->valtoken(), svc_->valtoken().c_str());
  EXPECT_STREQ(user->primaryemail(), "dev@kestrune.test");
  EXPECT_STREQ(user->username(), "Dev User");
  EXPECT_EQ(calls("getUser"), 1);
  user->dnref();
}

TEST_F(VQUserTest, UnverifiedTokenCallsNothing) {
  VQUser* user = nullptr;
  ASSERT_EQ(VQUser__newWithValtoken(&user, "anything-at-all", 0), BRERR_NONE);
  EXPECT_STREQ(user->valtoken(), "anything-at-all");
  EXPECT_EQ(user->primaryemail(), nullptr);
  EXPECT_EQ(user->username(), nullptr);
  EXPECT_EQ(calls("getUser"), 0);
  user->dnref();
  EXPECT_EQ(VQUser__newWithValtoken(&user, nullptr, 0), BRERR_INVAL);
}

TEST_F(VQUserTest, RefusedTokenGivesNoUser) {
  VQUser* user = nullptr;
  EXPECT_EQ(VQUser__newWithValtoken(&user, "not-a-token", 1), BRERR_FAULT);
  EXPECT_EQ(user, nullptr);
}

TEST_F(VQUserTest, SignInWithPasswordKeepsItOutOfTheLog) {
  VQUser* user = nullptr;
  ASSERT_EQ(VQUser__newWithEmail(&user, "dev@kestrune.test", "kestrune-dev"), BRERR_NONE);
  // An empty token would be found at the start of any log, so the search below needs a real one.
  ASSERT_NE(user->valtoken()[0], '\0');
  EXPECT_STREQ(user->primaryemail(), "dev@kestrune.test");
  // Copied now, because the user is released before the log is searched.
  const std::string token = user->valtoken();
  user->dnref();
  EXPECT_EQ(VQUser__newWithEmail(&user, "dev@kestrune.test", "wrong"), BRERR_FAULT);
  env_.stop();
  const std::string log = env_.logText();
  EXPECT_NE(log.find("Logging in user 'dev@kestrune.test'"), std::string::npos);
  EXPECT_NE(log.find("Login result: "), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("kestrune-dev"), std::string::npos);
}

TEST_F(VQUserTest, HelpAddressThroughGoURL) {
  VQUser* user = nullptr;
  ASSERT_EQ(VQUser__newWithValtoken(&user, svc_->valtoken().c_str(), 0), BRERR_NONE);
  VQValue url = user->getHelpURL();
  ASSERT_EQ(url.kind(), VQValue::TEXT);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(url.asText().rfind(svc_->base() + "/svc/go/", 0), 0u) << url.asText();
  // The address opens once, for this user, at the help path.
  EXPECT_EQ(run_command("curl -s '" + url.asText() + "'"), "user=dev@kestrune.test\npath=/view?help=1\n");
  user->dnref();
}

// A service that answers generateGoURL with an address of another kind.
TEST(VQUserHelp, OnlyWebAddressesAreOffered) {
  for (const char* gourl : {"javascript:alert(1)", "file:///etc/passwd", "https://ok.test/go/x"}) {
    // The peer sends this same reply whatever it is asked, so the test must cause no other call
    // whose answer matters.
    LoopbackPeer peer([gourl](int fd, int) {
      LoopbackPeer::readHeader(fd);
      const std::string body = std::string(
                                   "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap."
                                   "org/soap/envelope/\"><soapenv:Body><generateGoURLResponse><gourl>") +
                               gourl + "</gourl></generateGoURLResponse></soapenv:Body></soapenv:Envelope>";
      LoopbackPeer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    // A fresh environment for each address, since each peer listens on a port of its own and the
    // preference has to be set before the start.
    VQTestEnv env;
    ASSERT_TRUE(env.pref("svcurl", ("http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/api").c_str()));
    env.start();
    VQUser* user = nullptr;
    // Verification is off, as a getUser call would be answered with the generateGoURL reply.
    ASSERT_EQ(VQUser__newWithValtoken(&user, "t", 0), BRERR_NONE);
    VQValue url = user->getHelpURL();
    if (std::string(gourl).rfind("https:", 0) == 0) {
      EXPECT_EQ(url.asText(), gourl);
    } else {
      // A refused address comes back as nil, not as an empty text.
      EXPECT_TRUE(url.isNil()) << gourl;
    }
    user->dnref();
  }
}

}  // namespace
