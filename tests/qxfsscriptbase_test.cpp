/*
 * Drives qxfsHostCall with XML request strings on a host whose operations only record how they
 * were called. The request picks the operation and its arguments, the operation's number comes
 * back as the result, and its text lands in the caller's buffer. The tests compare all three, then
 * cover failing operations, short or absent buffers and what reaches the trace log. The masking of
 * secrets in a request is also checked on its own, without a host.
 */
#include "qxfsscriptbase.h"

#include "logcapture.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Records which operation ran with which arguments ("(null)" for NULL) and
// answers a result the test chose, writing "out:<op>" when given a buffer.
class RecordingHost : public QXFSScriptBase {
 public:
  // Nonzero, so a result of 7 shows that the operation's own return value came through, while 0
  // marks requests that called nothing.
  int answer = 7;
  std::string call;

  int qxfsGetLoginInfo(char* out, unsigned size) override { return rec("getLoginInfo", {}, out, size); }
  int qxfsSetLoginInfo(const char* t, const char* f) override { return rec("setLoginInfo", {t, f}); }
  int qxfsSyncPath(const char* s, const char* d, const char* f) override { return rec("syncPath", {s, d, f}); }
  int qxfsUnsyncPath(const char* s, const char* j) override { return rec("unsyncPath", {s, j}); }
  int qxfsGetSyncPaths(char* out, unsigned size) override { return rec("getSyncPaths", {}, out, size); }
  int qxfsGetSyncEvents(char* out, unsigned size) override { return rec("getSyncEvents", {}, out, size); }
  int qxfsBrowseForFolder(const char* f, char* out, unsigned size) override {
    return rec("browseForFolder", {f}, out, size);
  }
  int qxfsGetConfig(const char* k, char* out, unsigned size) override { return rec("getConfig", {k}, out, size); }
  int qxfsSetConfig(const char* k, const char* v) override { return rec("setConfig", {k, v}); }

 private:
  // Joins the operation and its arguments with spaces: "T0K" and NULL for setLoginInfo give
  // "setLoginInfo T0K (null)". The defaults serve the operations without an output buffer.
  int rec(const char* op, std::vector<const char*> args, char* out = NULL, unsigned size = 0) {
    call = op;
    // NULL has to be replaced first, since appending a null char pointer to a std::string is
    // undefined.
    for (const char* a : args) call += std::string(" ") + (a != NULL ? a : "(null)");
    if (out != NULL) snprintf(out, size, "out:%s", op);
    return answer;
  }
};

std::string wrap(const std::string& inner) { return "<qxfsHostCall>" + inner + "</qxfsHostCall>"; }

}  // namespace

TEST(QXFSScriptBase, DispatchesEveryOperationWithItsArguments) {
  struct Case {
    // Values arrive decoded: in "/home/a%20b+c%2B" both %20 and the bare plus become spaces and
    // %2B becomes a plus, giving "/home/a b c+".
    std::string request;
    std::string call;  // "" when nothing may be called
    int result;
    std::string out;
  } cases[] = {
      {wrap("<qxfsGetConfig><configKey>installdir</configKey></qxfsGetConfig>"), "getConfig installdir", 7,
       "out:getConfig"},
      {wrap("<qxfsSyncPath><spath>/home/a%20b+c%2B</spath><durl>qx://d</durl><flags>2</flags></qxfsSyncPath>"),
       "syncPath /home/a b c+ qx://d 2", 7, ""},
      {wrap("<qxfsUnsyncPath><spath>%2Ftmp</spath><joinWait>1</joinWait></qxfsUnsyncPath>"), "unsyncPath /tmp 1", 7,
       ""},
      {wrap("<qxfsSetLoginInfo><valtoken>T0K</valtoken></qxfsSetLoginInfo>"), "setLoginInfo T0K (null)", 7, ""},
      {wrap("<qxfsGetLoginInfo/>"), "getLoginInfo", 7, "out:getLoginInfo"},
      {wrap("<qxfsGetSyncPaths></qxfsGetSyncPaths>"), "getSyncPaths", 7, "out:getSyncPaths"},
      {wrap("<qxfsGetSyncEvents/>"), "getSyncEvents", 7, "out:getSyncEvents"},
      {wrap("<qxfsBrowseForFolder><flags>3</flags></qxfsBrowseForFolder>"), "browseForFolder 3", 7,
       "out:browseForFolder"},
      // An operation element without children: every argument NULL.
      {wrap("<qxfsSyncPath></qxfsSyncPath>"), "syncPath (null) (null) (null)", 7, ""},
      {wrap("<qxfsSetConfig><drive.multi>1</drive.multi><other>2</other></qxfsSetConfig>"), "setConfig drive.multi 1",
       7, ""},
      {wrap("<qxfsSetConfig></qxfsSetConfig>"), "", 0, ""},
      {wrap("<qxfsFormatDisk/>"), "", BRERR_UNSUPPORTED,
       std::string("{  \"errno\": \"-16\",  \"errstr\": \"") + brerror_tostring(BRERR_UNSUPPORTED) + "\"}"},
      {"<other><qxfsGetLoginInfo/></other>", "", 0, ""},
      {"not xml at all", "", 0, ""},
      {wrap(""), "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A new host per row keeps a call recorded by an earlier row from showing up where nothing may
    // be called.
    RecordingHost host;
    char out[256];
    // With no zero byte in the buffer beforehand, the rows that expect "" pass only if
    // qxfsHostCall terminates the output itself.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(host.qxfsHostCall(c.request.c_str(), out, sizeof(out)), c.result);
    EXPECT_EQ(host.call, c.call);
    EXPECT_EQ(std::string(out), c.out);
  }
}

TEST(QXFSScriptBase, AFailureReplacesTheOutputWithTheErrorAnswerCutToSize) {
  RecordingHost host;
  // The recorder still writes "out:getConfig" before returning this failure, so the comparison
  // below shows that the error answer replaces text already in the buffer.
  host.answer = BRERR_INVAL;
  const std::string req = wrap("<qxfsGetConfig><configKey>k</configKey></qxfsGetConfig>");
  char out[256];
  EXPECT_EQ(host.qxfsHostCall(req.c_str(), out, sizeof(out)), BRERR_INVAL);
  const std::string full = std::string("{  \"errno\": \"-6\",  \"errstr\": \"") + brerror_tostring(BRERR_INVAL) + "\"}";
  EXPECT_EQ(std::string(out), full);

  // Room for ten characters and the terminator, so the answer is cut right after {  "errno" with
  // its closing quote.
  char small[11];
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(host.qxfsHostCall(req.c_str(), small, sizeof(small)), BRERR_INVAL);
  EXPECT_EQ(std::string(small), full.substr(0, 10));

  // A zero-sized output is never written, not even its first byte.
  char none = 'x';
  EXPECT_EQ(host.qxfsHostCall(req.c_str(), &none, 0), BRERR_INVAL);
  EXPECT_EQ(none, 'x');
  EXPECT_EQ(host.qxfsHostCall(req.c_str(), NULL, 0), BRERR_INVAL);
}

TEST(QXFSScriptBase, NoLogLineCarriesTheToken) {
  // Raises the verbosity above trace level so that the request gets logged; on a silent log, the
  // token's absence would prove nothing.
  Verbosity v(BRLOG_SEVERITY_TRACE + 0x10);
  LogCapture log;
  RecordingHost host;
  const std::string req = wrap("<qxfsSetLoginInfo><valtoken>S3CRETTOK</valtoken><flags>1</flags></qxfsSetLoginInfo>");
  EXPECT_EQ(host.qxfsHostCall(req.c_str(), NULL, 0), 7);
  // Masking applies to the logged text only: the operation must still receive the real token.
  EXPECT_EQ(host.call, "setLoginInfo S3CRETTOK 1");
  EXPECT_TRUE(log.contains("--> qxfsHostCall()"));
  // Finding the harmless element in clear shows that the request was logged and that only the
  // secret was taken out of it.
  EXPECT_TRUE(log.contains("<flags>1</flags>"));
  EXPECT_FALSE(log.contains("S3CRETTOK"));

  // An answer holding the token is not logged either.
  class LeakyHost : public RecordingHost {
    // Bypasses the recorder to put a token in a successful answer. It may stay private because the
    // base class reaches it by virtual dispatch.
    int qxfsGetLoginInfo(char* out, unsigned size) override {
      snprintf(out, size, "{\"valtoken\": \"S3CRETTOK\"}");
      return 0;
    }
  } leaky;
  char out[128];
  EXPECT_EQ(leaky.qxfsHostCall(wrap("<qxfsGetLoginInfo/>").c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), "{\"valtoken\": \"S3CRETTOK\"}");
  EXPECT_TRUE(log.contains("<-- qxfsHostCall(): 0"));
  // The capture was not cleared in between, so this covers the request of the first call as well
  // as the answer of the second.
  EXPECT_FALSE(log.contains("S3CRETTOK"));
}

// The mask is five asterisks whatever the secret's length. A namespace prefix does not hide the
// element name, and attributes stay. A self-closed element has nothing to mask and must not
// swallow its neighbour, while a missing end tag masks everything to the end of the string.
TEST(QXFSScriptBase, MaskRequestHidesOnlySecretElements) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a><valtoken>x</valtoken><b>y</b></a>", "<a><valtoken>*****</valtoken><b>y</b></a>"},
      {"<a><ns:password attr=\"1\">p w</ns:password></a>", "<a><ns:password attr=\"1\">*****</ns:password></a>"},
      {"<valtoken/><b>y</b>", "<valtoken/><b>y</b>"},
      {"<valtoken>unterminated", "<valtoken>*****"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    char out[128];
    qxfsscriptbase__maskRequest(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.out) << c.in;
  }
}
