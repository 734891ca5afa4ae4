// The monitor's service thread in this process for one test or benchmark:
// its own socket name, the supervisor over a stub drive that reads the token
// pipe and sleeps (its polls driven by the stub's state, not the clock), a
// credential store that keeps nothing, and the quit that waits for every
// drive to stop.
#ifndef TESTS_KMONTESTMONITOR_H
#define TESTS_KMONTESTMONITOR_H

#include <stdio.h>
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
  // directory (XDG_RUNTIME_DIR; it and the socket name are put back at the
  // end).
  KMonTestMonitor(VQTestEnv& env, const std::string& name)
      : path_(env.dir().at("kestrune") + "/" + name),
        run_("XDG_RUNTIME_DIR", env.dir().path().c_str()),
        socket_("KESTRUNE_MONITOR_SOCKET", name.c_str()) {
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
  }
  KMonTestMonitor(const KMonTestMonitor&) = delete;
  KMonTestMonitor& operator=(const KMonTestMonitor&) = delete;

  void stop() {
    if (!thread_) return;
    kmonservice__stopAndWait();
    // Shared with a benchmark (no test framework): a thread that cannot be
    // joined would outlive the state it uses.
    if (brthread__join(thread_) != BRERR_NONE) {
      fprintf(stderr, "kmontestmonitor: can't join the service thread\n");
      abort();
    }
    thread_ = nullptr;
    g_kmonservice_isexiting = 0;
  }
  bool running() const { return thread_ != nullptr && access(path_.c_str(), F_OK) == 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Put back after the service has stopped (members end after the body).
  EnvScope run_, socket_;
  brthread_s* thread_ = nullptr;
};

#endif
