// The monitor's service thread in this process for one test or benchmark:
// its own socket name, the supervisor over a stub drive that reads the token
// pipe and sleeps (its polls driven by the stub's state, not the clock), a
// credential store that keeps nothing, and the quit that waits for every
// drive to stop.
#ifndef TESTS_KMONTESTMONITOR_H
#define TESTS_KMONTESTMONITOR_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kmonservice.h"
#include "kmonsuper.h"
#include "kmontestpoll.h"
#include "tcpharness.h"
#include "vqtestenv.h"

class KMonTestMonitor {
 public:
  // env must have been started (service URLs set).  name: the socket name.
  // The socket's private folder is "kestrune" in the environment's own
  // directory (XDG_RUNTIME_DIR, put back at the end).
  KMonTestMonitor(VQTestEnv& env, const std::string& name) : path_(env.dir().at("kestrune") + "/" + name) {
    const char* run = getenv("XDG_RUNTIME_DIR");
    if (run) oldRun_ = run;
    hadRun_ = run != nullptr;
    setenv("XDG_RUNTIME_DIR", env.dir().path().c_str(), 1);
    setenv("KESTRUNE_MONITOR_SOCKET", name.c_str(), 1);
    std::string stub = env.dir().at("kestrunefs");
    std::ofstream(stub) << "#!/bin/sh\ncat <&3 >/dev/null\nexec sleep 600\n";
    chmod(stub.c_str(), 0755);
    kmonsuper_config_s c;
    c.drivePath = stub;
    c.mountBase = env.dir().at("mnt");
    c.prefsDomain = VQBundle__identifier();
    c.pollWait = kmontest__pollWait;
    c.tokenLoad = [](std::string*) -> brerror_t { return BRERR_NOENT; };
    c.tokenSave = [](const char*) -> brerror_t { return BRERR_NONE; };
    c.tokenRemove = []() -> brerror_t { return BRERR_NONE; };
    if (kmonsuper__init(c) != BRERR_NONE) return;
    g_kmonsuper.running = 1;
    if (brthread__new(&thread_, kmonservice__threadMain, nullptr, "RAMAIN") != BRERR_NONE) return;
    eventually([this] { return local_listens(path_); }, 5000);
  }
  ~KMonTestMonitor() {
    stop();
    kmonsuper__deinit();
    unsetenv("KESTRUNE_MONITOR_SOCKET");
    if (hadRun_) setenv("XDG_RUNTIME_DIR", oldRun_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  KMonTestMonitor(const KMonTestMonitor&) = delete;
  KMonTestMonitor& operator=(const KMonTestMonitor&) = delete;

  void stop() {
    if (!thread_) return;
    kmonservice__stopAndWait();
    brthread__join(thread_);
    thread_ = nullptr;
    g_kmonservice_isexiting = 0;
  }
  bool running() const { return thread_ != nullptr && access(path_.c_str(), F_OK) == 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_, oldRun_;
  bool hadRun_ = false;
  brthread_s* thread_ = nullptr;
};

#endif
