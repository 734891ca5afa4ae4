// The emulated service (tools/devservice) as a test peer: started on a free
// loopback port for one test or fixture, stopped (by its own process id) with
// the object.  Its control endpoint is reached with curl and its answers
// read with Python's json, so neither goes through the client's own code.
#ifndef TESTS_DEVSERVICE_H
#define TESTS_DEVSERVICE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "childprocess.h"
#include "cmdoracle.h"
#include "pyoracle.h"

class DevService {
 public:
  // Default ids of the emulated service's first device and services.
  static constexpr const char* kDevice = "d0000000-0000-4000-8000-000000000001";
  static constexpr const char* kHome = "50000000-0000-4000-8000-000000000001";

  // With tls, a TLS listener with a certificate of a CA of its own as well
  // (secureURL, caFile).
  explicit DevService(bool tls = false)
      : proc_(std::string("cd '") + KESTRUNE_SOURCE_DIR + "' && exec python3 -m tools.devservice --port 0" +
                  (tls ? " --tls-auto" : "") + " 2>/dev/null",
              "ready") {
    for (const std::string& l : proc_.lines()) {
      if (api_.empty()) api_ = l;
      if (l.rfind("secure=", 0) == 0) secure_ = l.substr(7);
      if (l.rfind("cafile=", 0) == 0) cafile_ = l.substr(7);
      if (l.rfind("control=", 0) == 0) control_ = l.substr(8);
      if (l.rfind("valtoken=", 0) == 0) valtoken_ = l.substr(9);
    }
    base_ = api_.substr(0, api_.find("/svc/api"));
  }

  bool ok() const { return !control_.empty() && !valtoken_.empty(); }
  const std::string& apiURL() const { return api_; }
  const std::string& base() const { return base_; }
  const std::string& valtoken() const { return valtoken_; }
  const std::string& secureURL() const { return secure_; }
  const std::string& caFile() const { return cafile_; }

  // The answer of a control request (a JSON text, or raw bytes for content).
  std::string control(const std::string& verb, const std::string& path, const std::string& json = "") const {
    TempFile body(json);
    std::string cmd = "curl -s -X " + verb + " '" + control_ + path + "'";
    if (!json.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @" + body.path();
    return run_command(cmd);
  }

  // Stores bytes as a file of the Home service; returns its file id.
  std::string seed(const std::string& path, const std::string& data) const {
    TempFile raw(data);
    std::string json = run_python("import base64, json\nprint(json.dumps({'serviceid': '" + std::string(kHome) +
                                  "', 'path': '" + path + "', 'data_b64': base64.b64encode(open('" + raw.path() +
                                  "', 'rb').read()).decode()}))");
    return jsonField(control("POST", "/seed", json), "fileid");
  }

  // The files URL of a file of the Home service.
  std::string fileURL(const std::string& fileid) const {
    return base_ + "/svc/files/" + kDevice + "/" + kHome + "/" + fileid;
  }

  std::string content(const std::string& fileid) const { return control("GET", "/content?fileid=" + fileid); }

  struct Request {
    std::string method;  // HTTP method
    std::string range;   // the Range header, or "-"
    std::string expect;  // the Expect header, or "-"
    std::string encoding;  // the Transfer-Encoding header, or "-"
    int status;
    long bodyLen;
  };
  // The files requests logged since the last clearLog, in order.
  std::vector<Request> fileRequests() const {
    TempFile json(control("GET", "/log?kind=files"));
    std::string out = run_python(
        "import json, sys\n"
        "log = json.load(open('" + json.path() + "'))\n"
        "entries = log['entries'] if isinstance(log, dict) else log\n"
        "for e in entries:\n"
        "    h = {k.lower(): v for k, v in e.get('headers', [])}\n"
        "    print(e['http_method'], h.get('range', '-').replace(' ', '_'), h.get('expect', '-'),\n"
        "          h.get('transfer-encoding', '-'), e.get('status'), e.get('body_len'))\n");
    std::vector<Request> v;
    char m[16], r[128], x[64], te[64];
    int st;
    long len;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (sscanf(line.c_str(), "%15s %127s %63s %63s %d %ld", m, r, x, te, &st, &len) == 6)
        v.push_back({m, r, x, te, st, len});
    }
    return v;
  }
  void clearLog() const { control("DELETE", "/log"); }
  void addFault(const std::string& json) const { control("POST", "/faults", json); }

  // SHA-256 of bytes in hex, by sha256sum.
  static std::string sha256(const std::string& bytes) {
    TempFile f(bytes);
    return run_command("sha256sum '" + f.path() + "'").substr(0, 64);
  }
  static std::string jsonField(const std::string& json, const std::string& field) {
    TempFile f(json);
    std::string v = run_python("import json\nprint(json.load(open('" + f.path() + "'))['" + field + "'])");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

 private:
  ChildProcess proc_;
  std::string api_, base_, control_, valtoken_, secure_, cafile_;
};

// A suite sharing one emulated service, reset before every test.
template <class Suite>
class DevServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new DevService(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_->ok());
    svc_->control("POST", "/reset");
  }
  static DevService* svc_;
};
template <class Suite>
DevService* DevServiceSuite<Suite>::svc_ = nullptr;

#endif
