// The emulated service (tools/devservice) as a test peer: started on a free
// loopback port for one test or fixture, stopped (by its own process id) with
// the object.  Its control endpoint is reached with curl and its answers
// read with Python's json, so neither goes through the client's own code.
#ifndef TESTS_DEVSERVICE_H
#define TESTS_DEVSERVICE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "childprocess.h"
#include "cmdoracle.h"
#include "pyoracle.h"
#include "testpaths.h"

// Stops pid with SIGSTOP and returns once every thread of it has stopped;
// false when that did not happen within a minute.  kill() only queues the
// stop: one thread takes it and then stops the others, and on a busy machine
// another thread may meanwhile answer a request sent after the kill.
inline bool freeze_process(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    bool all = true;
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return false;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread that ended meanwhile (state 0) answers nothing either.
      const char state = proc_state(tasks + "/" + e->d_name + "/stat");
      if (state != 0 && state != 'T' && state != 't') all = false;
    }
    closedir(d);
    if (all) return true;
    usleep(5000);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

class DevService {
 public:
  // Default ids of the emulated service's first device and services.
  static constexpr const char* kDevice = "d0000000-0000-4000-8000-000000000001";
  static constexpr const char* kHome = "50000000-0000-4000-8000-000000000001";

  // With tls, a TLS listener with a certificate of a CA of its own as well
  // (secureURL, caFile).
  // config: a JSON file of settings over the defaults (--config), or empty.
  // extra: further options, as they are written ("--state DIR --port N"
  // starts one again with its state where a killed one listened).
  explicit DevService(bool tls = false, const std::string& config = "", const std::string& extra = "")
      : errors_(""),
        proc_(std::string("cd '") + testpaths__sourceDir() + "' && exec python3 -m tools.devservice --port 0" +
                  (tls ? " --tls-auto" : "") + (config.empty() ? "" : " --config '" + config + "'") +
                  (extra.empty() ? "" : " " + extra) +
                  (errors_.path().empty() ? std::string(" 2>/dev/null") : " 2>'" + errors_.path() + "'"),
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
  // What the service wrote on its error output (why it did not start).
  std::string errors() const { return errors_.path().empty() ? "" : read_whole_file(errors_.path()); }
  const std::string& apiURL() const { return api_; }
  const std::string& base() const { return base_; }
  const std::string& valtoken() const { return valtoken_; }
  const std::string& secureURL() const { return secure_; }
  const std::string& caFile() const { return cafile_; }
  // The service's own process (for a test that kills it).
  pid_t pid() const { return proc_.pid(); }
  // Stops the service (SIGSTOP: its sockets stay open, nothing answers), as
  // freeze_process does.
  bool freeze() const { return freeze_process(proc_.pid()); }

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
    // One interpreter builds the request and reads the answer: most tests
    // seed first, and every interpreter start is paid per seed.
    const std::string doc = "{'serviceid': '" + std::string(kHome) + "', 'path': '" + path +
                            "', 'data_b64': base64.b64encode(open('" + raw.path() + "', 'rb').read()).decode()}";
    const std::string url = control_ + "/seed";
    return run_python("import base64, json, urllib.request\nreq = urllib.request.Request('" + url + "', json.dumps(" +
                      doc + ").encode(), {'Content-Type': 'application/json'})\n" +
                      "print(json.load(urllib.request.urlopen(req))['fileid'], end='')");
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
    std::vector<Request> v;
    for (const Entry& e : entries("files"))
      v.push_back({e.httpMethod, header(e, "range"), header(e, "expect"), header(e, "transfer-encoding"), e.status,
                   e.bodyLen});
    return v;
  }
  // One request-log entry: the request's path, headers (names in lower
  // case) and RPC arguments (first value of each), its status, fault and
  // body length.
  struct Entry {
    std::string httpMethod, path, method;
    std::map<std::string, std::string> headers, args;
    int status = 0;
    int fault = 0;
    long bodyLen = 0;
  };
  // The entries of a kind ("rpc", "files", ...) and, when given, RPC method,
  // logged since the last clearLog, in order.
  std::vector<Entry> entries(const std::string& kind, const std::string& method = "") const {
    // One Python process fetches and takes apart the log.  Fields and pairs
    // are split by the ASCII unit and record separators, which no path,
    // header or argument of these tests holds.
    std::string out = run_python(
        "import json, urllib.request\n"
        "log = json.load(urllib.request.urlopen('" + control_ + "/log?kind=" + kind +
        (method.empty() ? "" : "&method=" + method) + "'))\n"
        "for e in log['entries']:\n"
        "    h = '\\x1e'.join(k.lower() + '\\x1f' + v for k, v in e.get('headers', []))\n"
        "    a = '\\x1e'.join(k + '\\x1f' + v for k, v in e.get('args') or [] if isinstance(v, str))\n"
        "    print('\\x1d'.join([e.get('http_method') or '', e.get('path') or '', e.get('method') or '',\n"
        "                     str(e.get('status') or 0), str(e.get('fault') or 0), h, a,\n"
        "                     str(e.get('body_len') or 0)]))\n");
    std::vector<Entry> v;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      std::vector<std::string> f = split(line, '\x1d');
      if (f.size() != 8) continue;
      Entry e;
      e.httpMethod = f[0];
      e.path = f[1];
      e.method = f[2];
      e.status = atoi(f[3].c_str());
      e.fault = atoi(f[4].c_str());
      e.bodyLen = atol(f[7].c_str());
      for (int which = 5; which <= 6; which++)
        for (const std::string& pair : split(f[which], '\x1e')) {
          size_t us = pair.find('\x1f');
          if (us != std::string::npos) (which == 5 ? e.headers : e.args).emplace(pair.substr(0, us), pair.substr(us + 1));
        }
      v.push_back(e);
    }
    return v;
  }
  // Another client's SOAP call on the API URL with the session token and
  // the text arguments given; the reply body (a fault's too).
  std::string call(const std::string& method, const std::map<std::string, std::string>& args) const {
    std::string py = "import urllib.request, urllib.error\nfrom xml.sax.saxutils import escape\nargs = [('valtoken', '" +
                     valtoken_ + "')";
    for (const auto& a : args) py += ", ('" + a.first + "', '" + a.second + "')";
    py += "]\n"
          "body = ('<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"'\n"
          "        ' xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" + method + ">'\n"
          "        + ''.join('<%s xsi:type=\"xsd:string\">%s</%s>' % (k, escape(v), k) for k, v in args)\n"
          "        + '</" + method + "></soapenv:Body></soapenv:Envelope>')\n"
          "req = urllib.request.Request('" + api_ + "', body.encode(), {'Content-Type': 'text/xml'})\n"
          "try:\n    print(urllib.request.urlopen(req).read().decode())\n"
          "except urllib.error.HTTPError as e:\n    print(e.read().decode())\n";
    return run_python(py);
  }
  void clearLog() const { control("DELETE", "/log"); }
  // A rule the service did not take fails the test here: a test whose fault
  // never met its call would otherwise pass or fail for another reason.
  void addFault(const std::string& json) const {
    std::string reply = control("POST", "/faults", json);
    if (reply.find("\"faults\"") == std::string::npos)
      ADD_FAILURE() << "the service did not take the fault " << json << ": " << reply;
  }

  // SHA-256 of bytes in hex, by sha256sum.
  static std::string sha256(const std::string& bytes) {
    TempFile f(bytes);
    return run_command("sha256sum '" + f.path() + "'").substr(0, 64);
  }
  // A header of an entry, or "-" when the request had none.
  static std::string header(const Entry& e, const std::string& name) {
    auto it = e.headers.find(name);
    return it == e.headers.end() ? "-" : it->second;
  }
  static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (!text.empty()) {
      size_t next = text.find(sep, at);
      parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    return parts;
  }
  static std::string jsonField(const std::string& json, const std::string& field) {
    TempFile f(json);
    std::string v = run_python("import json\nprint(json.load(open('" + f.path() + "'))['" + field + "'])");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

 private:
  TempFile errors_;  // before proc_, which writes it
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
