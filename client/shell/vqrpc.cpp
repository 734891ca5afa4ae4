#include "vqrpc.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "brlog.h"
#include "brthread.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vqmainqueue.h"
#include "vqutil.h"
#include "zvsvcurl.h"
#include "zvmap.h"
#include "zvpktconv.h"
#include "zvproperties.h"
#include "zvrpcgeneric.h"
#include "zvstr.h"
#include "zvurl.h"

namespace {

const char kRpc[] = "VQRPC";
const char kBrowser[] = "VQBROWSER";

struct UpdateJob {
  IZVObj* target;
  vqrpc_update_fn_t fn;
  IVQMainQueue* queue;
  IZVStr* result;
  brerror_t failed;      // why no answer came; 0 for an answer
  ZVRPCGeneric* client;  // set while the call runs, under g_jobsLock
  bool stopped;          // quit came first, under g_jobsLock
};

std::mutex g_jobsLock;
std::condition_variable g_jobsDone;
std::set<UpdateJob*> g_jobs;  // checks whose call may still be cut
int g_threads = 0;           // update threads not yet ended

void freeJob(UpdateJob* job) {
  if (job->result) job->result->dnref();
  if (job->target) job->target->dnref();
  delete job;
}

void deliver(void* arg) {
  UpdateJob* job = static_cast<UpdateJob*>(arg);
  IZVStr* result = job->result;
  job->result = NULL;
  job->fn(job->target, result, job->failed);
  freeJob(job);
}

void dropDelivery(void* arg) { freeJob(static_cast<UpdateJob*>(arg)); }

// The endpoint: the preference "upgsvcurl" when set, else the built-in one.
IZVURL* updateEndpoint() {
  std::string text = VQRPC_BUILTIN_UPDATEURL;
  char pref[1024];
  if (ZVProperties__getProperty("upgsvcurl", pref, sizeof pref) > 0) text = pref;
  IZVURL* url = NULL;
  return ZVURL__newFromString(&url, text.c_str()) == BRERR_NONE ? url : NULL;
}

// false when quit has already cut the checks: the call is then not made.
bool setClient(UpdateJob* job, ZVRPCGeneric* client) {
  std::lock_guard<std::mutex> lock(g_jobsLock);
  job->client = client;
  return !job->stopped;
}

IZVStr* askForUpdate(UpdateJob* job, IZVURL* endpoint) {
  const std::string os = VQUtil__getOSVersion();
  const char* sku = "VQBROWSER";
  const char* sw = VQBundle__shortVersion();
  __brlog(kBrowser, BRLOG_SEVERITY_INFO,
          "checking for upgrade (product=kestrune sku=%s hwversion=LINUX swversion=%s osversion=%s)\n", sku, sw,
          os.c_str());
  ZVRPCGeneric* rpc = NULL;
  job->failed = ZVHTTPConnPool__getRPC(endpoint, &rpc);
  if (job->failed != BRERR_NONE) {
    __brlog(kBrowser, BRLOG_SEVERITY_ERROR, "Upgrade check failed: %d (%s)\n", (int)job->failed,
            brerror_tostring(job->failed));
    return NULL;
  }
  IZVStr* result = NULL;
  int rc = !setClient(job, rpc) ? BRERR_CANCELED : rpc->syncOp("checkUpgrade", "product", "kestrune", "sku", sku, "hwversion", "LINUX", "swversion", sw,
                       "osversion", os.c_str(), "fsversion", "0.0", "nid", "", NULL);
  if (rc != BRERR_NONE) {
    // Only an answer of the update service may say there is no update.
    job->failed = rc;
    __brlog(kBrowser, BRLOG_SEVERITY_ERROR, "Upgrade check failed: %d (%s)\n", rc, brerror_tostring(rc));
    setClient(job, NULL);
    rpc->dnref();
    return NULL;
  }
  const char* upgurl = rpc->getArgumentByName("upgurl");
  // Only a web address may be offered to the user as a download.
  if (upgurl != NULL && !VQUtil__isWebURL(upgurl)) {
    __brlog(kBrowser, BRLOG_SEVERITY_WARNING, "Ignoring an upgrade address that is not http or https\n");
    upgurl = NULL;
  }
  if (upgurl != NULL) {
    result = new (std::nothrow) ZVStrHeap(upgurl);
    __brlog(kBrowser, BRLOG_SEVERITY_INFO, "Upgrade Available: '%s'\n", upgurl);
  } else {
    __brlog(kBrowser, BRLOG_SEVERITY_INFO, "No Upgrade Available.\n");
  }
  setClient(job, NULL);
  rpc->dnref();
  return result;
}

void* updateThread(void* arg) {
  UpdateJob* job = static_cast<UpdateJob*>(arg);
  IZVURL* endpoint = updateEndpoint();
  if (endpoint != NULL) {
    job->result = askForUpdate(job, endpoint);
    endpoint->dnref();
  } else {
    job->failed = BRERR_INVAL;
    __brlog(kBrowser, BRLOG_SEVERITY_ERROR, "Upgrade check failed: the update address is not an address\n");
  }
  IVQMainQueue* queue = job->queue;
  job->queue = NULL;
  {
    std::lock_guard<std::mutex> lock(g_jobsLock);
    g_jobs.erase(job);
  }
  // From here the job belongs to the main queue (or is freed here).
  if (queue->post(deliver, job, dropDelivery) != BRERR_NONE) freeJob(job);
  queue->dnref();
  // Counted down last: once quit sees no thread, none touches anything of
  // the process any more.
  std::lock_guard<std::mutex> lock(g_jobsLock);
  g_threads--;
  g_jobsDone.notify_all();
  return NULL;
}

}  // namespace

BR_MUST_CHECK brerror_t VQRPC(VQValue* out, int secure, const char* method, ...) {
  IZVURL* url = secure ? g_zvsvcurl__secure : g_zvsvcurl__api;
  if (url == NULL) return BRERR_NOENT;
  ZVSoapArg_s args[VQRPC_MAX_ARGS];
  int n = 0;
  va_list ap;
  va_start(ap, method);
  for (int i = 0; i < VQRPC_MAX_ARGS; i++) {
    const char* name = va_arg(ap, const char*);
    if (name == NULL) break;
    const VQValue* v = va_arg(ap, const VQValue*);
    if (v != NULL && v->kind() != VQValue::NIL && v->kind() != VQValue::TEXT) {
      __brlog(kRpc, BRLOG_SEVERITY_WARNING, "VQRPC {unsupported id type} %s\n", v->toJSON().c_str());
      continue;
    }
    const char* text = v != NULL && v->kind() == VQValue::TEXT ? v->asText().c_str() : NULL;
    args[n++] = ZVSoapArg_s{name, const_cast<char*>(text), ZVTYPE_STRING};
  }
  va_end(ap);
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOpN(method, n, args);
  if (rc == BRERR_NONE) {
    IZVMap* result = rpc->getAllOutputArgs();
    VQValue v = VQUtil__mapToDictionary(result);
    if (result) result->dnref();
    if (v.isNil()) rc = BRERR_IO;
    else *out = std::move(v);
  }
  rpc->dnref();
  return rc;
}

VQValue VQRPC__getServiceURL() { return VQUtil__convertIZVURL(g_zvsvcurl__api); }
VQValue VQRPC__getServiceURLSecure() { return VQUtil__convertIZVURL(g_zvsvcurl__secure); }

brerror_t VQRPC__checkUpdateAsync(IZVObj* target, vqrpc_update_fn_t fn) {
  IVQMainQueue* queue = NULL;
  if (VQMainQueue__getInstance(&queue) != BRERR_NONE) return BRERR_NOENT;
  UpdateJob* job = new (std::nothrow) UpdateJob{target, fn, queue, NULL, BRERR_NONE, NULL, false};
  if (job == NULL) {
    queue->dnref();
    return BRERR_NOMEM;
  }
  if (target) target->upref();
  {
    std::lock_guard<std::mutex> lock(g_jobsLock);
    g_jobs.insert(job);
    g_threads++;
  }
  brthread_s* t = NULL;
  brerror_t rc = brthread__new(&t, updateThread, job, "CHKUPG");
  if (rc != BRERR_NONE) {
    {
      std::lock_guard<std::mutex> lock(g_jobsLock);
      g_jobs.erase(job);
      g_threads--;
    }
    queue->dnref();
    freeJob(job);
    return rc;
  }
  // The check runs either way; a record that cannot be detached is only leaked.
  rc = brthread__detach(t);
  if (rc != BRERR_NONE)
    __brlog(kRpc, BRLOG_SEVERITY_WARNING, "Cannot detach the update check thread: %d (%s)\n", rc, brerror_tostring(rc));
  return BRERR_NONE;
}

int VQRPC__stopUpdateChecks(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock<std::mutex> lock(g_jobsLock);
  // Cut again and again: a call that is still connecting has no socket to
  // shut yet, and the first cut would miss it.
  while (g_threads > 0 && std::chrono::steady_clock::now() < deadline) {
    for (UpdateJob* job : g_jobs) {
      job->stopped = true;
      // best effort: a call not yet connected is cut on the next pass
      if (job->client) brerror__discard(job->client->forceClose());
    }
    g_jobsDone.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                          [] { return g_threads == 0; });
  }
  return g_threads;
}

int VQRPC__runningUpdateChecks() {
  std::lock_guard<std::mutex> lock(g_jobsLock);
  return g_threads;
}
