// The shell's start-up in a private home for one test: HOME, the XDG
// folders, the preferences and the logs folder point into a scratch folder,
// the program gets a name of its own, preferences are written
// before VQLog_init reads them, and the log file is read back as written
// and removed with the object.
#ifndef TESTS_VQTESTENV_H
#define TESTS_VQTESTENV_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pfprefs.h"
#include "testsupport.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "zvlogsink.h"

class VQTestEnv {
 public:
  VQTestEnv() : dir_("vqenv") {
    keep("HOME", dir_.path());
    keep("XDG_CONFIG_HOME", dir_.at("config"));
    keep("XDG_STATE_HOME", dir_.at("state"));
    keep("KESTRUNE_PREFS_DIR", dir_.at("prefs"));
    keep("KESTRUNE_LOGS_DIR", dir_.at("logs"));
    static int serial = 0;
    name_ = "KestruneTest" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    VQBundle__setName(name_.c_str());
  }
  ~VQTestEnv() {
    if (started_) brerror__discard(VQLog_deinit());  // best effort: only removes the test's log sink
    for (auto& kv : old_) {
      if (kv.second.first) setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
      else unsetenv(kv.first.c_str());
    }
    VQBundle__setName(nullptr);
    if (!logPath_.empty()) unlink(logPath_.c_str());
  }
  VQTestEnv(const VQTestEnv&) = delete;
  VQTestEnv& operator=(const VQTestEnv&) = delete;

  // A preference of the program, as the preferences layer stores it.
  bool pref(const char* key, const char* value) {
    return pfprefs__setValue(VQBundle__identifier().c_str(), key, value,
                             geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER) == BRERR_NONE;
  }
  // Points both service URLs at api (the emulator's plain listener).
  bool useService(const std::string& api) {
    return pref("svcurl", api.c_str()) && pref("svcurlsecure", api.c_str());
  }
  void start() {
    VQLog_init();
    started_ = true;
    if (zvlogsink__getLogFileName()) logPath_ = zvlogsink__getLogFileName();
  }
  brerror_t stop() {
    started_ = false;
    return VQLog_deinit();
  }
  // The log file's text (also after stop).
  std::string logText() const {
    return read_whole_file(logPath_);
  }
  const ScratchFolder& dir() const { return dir_; }
  const std::string& name() const { return name_; }

 private:
  void keep(const char* name, const std::string& value) {
    const char* old = getenv(name);
    old_[name] = {old != nullptr, old ? old : ""};
    setenv(name, value.c_str(), 1);
  }

  ScratchFolder dir_;
  std::string name_;
  std::string logPath_;
  bool started_ = false;
  std::map<std::string, std::pair<bool, std::string>> old_;
};

#endif
