#include "kmonservice.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "brevent.h"
#include "brlog.h"
#include "brmsgqueue.h"
#include "brsocket.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "kmonsuper.h"
#include "pfprefs.h"
#include "zvhttpserver.h"
#include "zvtcpserver.h"
#include "zvversion.h"

std::atomic<brem_s*> g_kmonservice_em{nullptr};
void (*g_kmonservice_terminate)() = nullptr;
std::atomic<int> g_kmonservice_isexiting{0};
std::atomic<int> g_kmonservice_failed{0};

namespace {

const char kApp[] = "APP";
const char kZvmon[] = "ZVMON";

brtp_s* s_tp = nullptr;
IZVTCPServer* s_tcp = nullptr;
IZVHTTPServer* s_http = nullptr;
struct sigaction s_oldInt, s_oldTerm, s_oldQuit;
bool s_handlers = false;

template <brerror_t (VQMonitorRPC::*M)(IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope*)>
BR_MUST_CHECK brerror_t dispatch(const ZVRPCMethodSpec_s*, IZVRPCContext* ctx, IZVRPCEnvelope* in, IZVRPCEnvelope* out) {
  IZVObj* obj = ctx->getPrivateObject();
  if (obj == nullptr) return BRERR_NONE;
  brerror_t r = (static_cast<VQMonitorRPC*>(obj)->*M)(ctx, in, out);
  obj->dnref();
  return r;
}

const ZVRPCArgSpec_s kNoArgs[] = {{NULL, NULL, 0, NULL}};

const ZVRPCMethodSpec_s VQMonitorRPC__methods[] = {
    {"getVersion", 0, kNoArgs, dispatch<&VQMonitorRPC::getVersion>},
    {"getDriveStatus", 0, kNoArgs, dispatch<&VQMonitorRPC::getDriveStatus>},
    {"setDriveProps", 0, kNoArgs, dispatch<&VQMonitorRPC::setDriveProps>},
    {"reloadDrive", 0, kNoArgs, dispatch<&VQMonitorRPC::reloadDrive>},
    {"loginUser", 0, kNoArgs, dispatch<&VQMonitorRPC::loginUser>},
    {NULL, 0, NULL, NULL},
};

void handle_signal(int) { kmonservice__signalExit(); }

// A step of the teardown that failed: logged, the teardown goes on.
void log_teardown(brerror_t r, const char* what) {
  if (r != BRERR_NONE)
    __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: %s failed (%d (%s))\n", what, (int)r, brerror_tostring(r));
}

void finish() {
  // The handlers only reach this thread's reactor: once it is gone the
  // signals do what they did before.
  if (s_handlers) {
    sigaction(SIGINT, &s_oldInt, nullptr);
    sigaction(SIGTERM, &s_oldTerm, nullptr);
    sigaction(SIGQUIT, &s_oldQuit, nullptr);
    s_handlers = false;
  }
  if (!g_kmonservice_isexiting) {
    __brlog(kApp, BRLOG_SEVERITY_INFO, "ZVMon Exited, terminate application\n");
    if (g_kmonservice_terminate) g_kmonservice_terminate();
  }
  brmutex__lock(g_kmonsuper.mtx);
  g_kmonsuper.running = 0;
  brcond__broadcast(g_kmonsuper.cond);
  brmutex__unlock(g_kmonsuper.mtx);
}

}  // namespace

void kmonservice__signalExit() {
  brem_s* em = g_kmonservice_em;
  if (em) brerror__discard(brem__signalExit(em, 0));  // returns 0
}

void kmonservice__stopAndWait() {
  g_kmonservice_isexiting = 1;
  brmutex__lock(g_kmonsuper.mtx);
  // Asked again on every wake: the reactor may not exist yet at the first ask.
  while (g_kmonsuper.running) {
    kmonservice__signalExit();
    // A wake and a time-out alike: the loop looks at running again.
    brerror__discard(brcond__timedwait(g_kmonsuper.cond, g_kmonsuper.mtx, 50));
  }
  brmutex__unlock(g_kmonsuper.mtx);
}

VQMonitorRPC::VQMonitorRPC(IZVHTTPServer* http) : m_http(http) {
  if (m_http) m_http->upref();
}

VQMonitorRPC::~VQMonitorRPC() {
  shutdownNow();
  if (m_http) m_http->dnref();
}

void* VQMonitorRPC::ifcfor(zvtype_t) { return nullptr; }

brerror_t VQMonitorRPC::bindHTTP() {
  brerror_t r = ZVRPCServer__new(&m_rpc, VQMonitorRPC__methods, nullptr);
  if (r != BRERR_NONE) return r;
  r = m_rpc->setPrivateObject(this);
  if (r != BRERR_NONE) return r;
  return m_http->registerHandler(KESTRUNEIPC_MONITOR_RPC_PATH, m_rpc);
}

void VQMonitorRPC::shutdownNow() {
  if (m_rpc) {
    // BRERR_NOENT when bindHTTP never registered it: nothing to undo then.
    brerror__discard(m_http->unregisterHandler(KESTRUNEIPC_MONITOR_RPC_PATH, m_rpc));
    // Clearing cannot fail: the object only stops reaching us.
    brerror__discard(m_rpc->setPrivateObject(nullptr));
    m_rpc->dnref();
    m_rpc = nullptr;
  }
}

brerror_t VQMonitorRPC::getVersion(IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope* out) {
  brerror_t r = out->addArgument("version", g_swVersion);
  if (r == BRERR_NONE) r = out->addArgument("vernum", g_swVersionNum);
  if (r == BRERR_NONE) r = out->addArgument("builddate", g_buildDate);
  if (r == BRERR_NONE) r = out->addArgument("swsku", g_productSKU);
  return r;
}

brerror_t VQMonitorRPC::getDriveStatus(IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope* out) {
  brerror_t r = out->addArgument("enabled", kmonsuper__invertedPrefOn("drive.enabled") ? "1" : "0");
  if (r == BRERR_NONE) r = out->addArgument("multidrive", kmonsuper__invertedPrefOn("drive.multi") ? "1" : "0");
  if (r == BRERR_NONE) r = out->addArgument("showshared", kmonsuper__getPref("drive.shared") == "1" ? "1" : "0");
  // What is down and why, so the application can say so.
  const std::vector<kmonsuper_driveinfo_s> drives = kmonsuper__driveStates();
  if (r == BRERR_NONE) r = out->addArgument("drives", std::to_string(drives.size()).c_str());
  for (size_t i = 0; i < drives.size() && r == BRERR_NONE; i++) {
    const std::string at = "drive" + std::to_string(i);
    r = out->addArgument((at + "name").c_str(), drives[i].name.c_str());
    if (r == BRERR_NONE) r = out->addArgument((at + "state").c_str(), kmonsuper__driveStateName(drives[i].state));
    if (r == BRERR_NONE) r = out->addArgument((at + "reason").c_str(), drives[i].reason.c_str());
    if (r == BRERR_NONE) r = out->addArgument((at + "restarts").c_str(), std::to_string(drives[i].restarts).c_str());
  }
  return r;
}

brerror_t VQMonitorRPC::setDriveProps(IZVRPCContext*, IZVRPCEnvelope* in, IZVRPCEnvelope*) {
  const char* v = in->getArgument("enabled");
  brerror_t r = BRERR_NONE;
  if (v) r = kmonsuper__setInvertedPref("drive.enabled", kestruneipc__isTrue(v));
  v = in->getArgument("multidrive");
  if (v && r == BRERR_NONE) r = kmonsuper__setInvertedPref("drive.multi", kestruneipc__isTrue(v));
  v = in->getArgument("showshared");
  if (v && r == BRERR_NONE) r = kmonsuper__setPref("drive.shared", kestruneipc__isTrue(v) ? "1" : nullptr);
  if (r != BRERR_NONE) {
    __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "Can't store the drive settings (%d (%s))\n", (int)r, brerror_tostring(r));
    return r;
  }
  return kmonsuper__post(KMONSUPER_MSG_RELOAD, nullptr);
}

brerror_t VQMonitorRPC::reloadDrive(IZVRPCContext*, IZVRPCEnvelope*, IZVRPCEnvelope*) {
  return kmonsuper__post(KMONSUPER_MSG_RELOAD, nullptr);
}

brerror_t VQMonitorRPC::loginUser(IZVRPCContext*, IZVRPCEnvelope* in, IZVRPCEnvelope*) {
  const char* token = in->getArgument("valtoken");
  if (!token) return kmonsuper__post(KMONSUPER_MSG_SIGNOUT, nullptr);
  char* copy = strdup(token);
  if (copy == nullptr) return BRERR_NOMEM;
  brerror_t r = kmonsuper__post(KMONSUPER_MSG_SIGNIN, copy);
  // Only a posted message hands the copy to "MQUEUE".
  if (r != BRERR_NONE) kmonsuper__freeSecret(copy);
  return r;
}

void* kmonservice__threadMain(void*) {
  brerror__discard(brthread__setname("RAMAIN"));  // best effort: the name only labels log lines
  __brlog(kApp, BRLOG_SEVERITY_INFO, "ZVMon Starting on this thread...\n");
  char path[128] = "";
  brem_s* em = nullptr;
  const char* err = nullptr;
  if (kestruneipc__monitorSocketPath(path, sizeof(path)) != BRERR_NONE) err = "ERROR: No private folder for the socket!\n";
  if (!err && brem__newex(&em, 68, "epoll") != BRERR_NONE) err = "ERROR: Can't create brevent manager!\n";
  if (!err) {
    g_kmonservice_em = em;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &s_oldInt);
    sigaction(SIGTERM, &sa, &s_oldTerm);
    sigaction(SIGQUIT, &sa, &s_oldQuit);
    s_handlers = true;
    if (brtp__new(&s_tp, "MTP", 4, 256) != BRERR_NONE) err = "ERROR: Can't create thread pool!\n";
  }
  if (!err && ZVTCPServer__new(&s_tcp, em, s_tp, "TCP-MAIN", 4, 60000) != BRERR_NONE)
    err = "ERROR: Failed to create TCP server!\n";
  if (!err && ZVHTTPServer__new(&s_http) != BRERR_NONE) err = "ERROR: Failed to create HTTP server!\n";
  if (!err && s_tcp->addClientFactory(s_http, 0) != BRERR_NONE) err = "ERROR: Failed to bind HTTP server!\n";
  if (!err) {
    brsockaddr_s addr;
    memset(&addr, 0, sizeof(addr));
    addr.family = BRSOCKET_FAMILY_LOCAL;
    kestruneipc__monitorSocketName(addr.name, sizeof(addr.name));
    if (s_tcp->addListener(&addr, sizeof(addr), 0) == BRERR_NONE) {
      __brlog(kApp, BRLOG_SEVERITY_INFO, "Bound NAMED PIPE on '%s'\n", path);
    } else {
      // The socket is also what makes the monitor one of a kind: a monitor
      // started beside another (both found no socket yet) loses the bind,
      // and running on would start the signed-in user's drives a second
      // time, where nobody can reach it.
      __brlog(kApp, BRLOG_SEVERITY_ERROR, "Failed to bind NAMED PIPE on '%s'\n", path);
      err = "ERROR: Without its socket the monitor cannot be reached: quitting!\n";
    }
  }
  if (err) {
    __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "%s", err);
    g_kmonservice_failed = 1;
    if (s_tcp) s_tcp->dnref();
    if (s_tp) log_teardown(brtp__shutdown(s_tp, 1), "Stopping the worker pool");
    if (s_http) s_http->dnref();
    g_kmonservice_em = nullptr;
    if (em) log_teardown(brem__destroy(em), "Freeing the reactor");
    s_tcp = nullptr;
    s_tp = nullptr;
    s_http = nullptr;
    // Nothing of ours is at the path (never bound): what is there may be
    // another monitor's socket.
    finish();
    return nullptr;
  }
  // Without the queue or its thread the monitor still answers, but sign-ins
  // and reloads fail when posted.
  if (brmsgqueue__new(&g_kmonsuper.msgq, 20) != BRERR_NONE)
    __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Can't create the message queue!\n");
  else if (brthread__new(&g_kmonsuper.msgtid, kmonsuper__threadMain, nullptr, "MQUEUE") != BRERR_NONE) {
    // A queue nobody reads would block the posters once full.
    __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Can't start the message thread!\n");
    brmsgqueue__destroy(g_kmonsuper.msgq);
    g_kmonsuper.msgq = nullptr;
  }
  VQMonitorRPC* rpc = new VQMonitorRPC(s_http);
  if (rpc->bindHTTP() != BRERR_NONE) __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Failed to bind the RPC handler!\n");
  if (s_tcp->startupServer() != BRERR_NONE) __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Failed to start TCP server!\n");
  if (brem__loop(em) != BRERR_NONE) __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: The event loop failed!\n");

  unlink(path);
  rpc->shutdownNow();
  rpc->dnref();
  log_teardown(s_tcp->shutdownServer(), "Stopping the TCP server");
  s_tcp->dnref();
  s_tcp = nullptr;
  if (g_kmonsuper.msgtid) {
    // The post waits for room, so it fails only without a queue.
    if (kmonsuper__post(KMONSUPER_MSG_QUIT, nullptr) != BRERR_NONE)
      __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Can't ask the message thread to quit!\n");
    if (brthread__join(g_kmonsuper.msgtid) != BRERR_NONE)
      __brlog(kZvmon, BRLOG_SEVERITY_ERROR, "ERROR: Can't join the message thread!\n");
    g_kmonsuper.msgtid = nullptr;
  }
  if (g_kmonsuper.msgq) brmsgqueue__destroy(g_kmonsuper.msgq);
  g_kmonsuper.msgq = nullptr;
  s_http->dnref();
  s_http = nullptr;
  log_teardown(brtp__shutdown(s_tp, 1), "Stopping the worker pool");
  s_tp = nullptr;
  // kmonservice__stopAndWait signals the reactor under the lock: freeing it
  // there too keeps that signal off freed memory.
  brmutex__lock(g_kmonsuper.mtx);
  g_kmonservice_em = nullptr;
  log_teardown(brem__destroy(em), "Freeing the reactor");
  brmutex__unlock(g_kmonsuper.mtx);
  finish();
  return nullptr;
}
