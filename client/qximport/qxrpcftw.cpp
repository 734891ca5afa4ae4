#include "qxrpcftw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brlog.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "zvhttpconnpool.h"
#include "zvrpcgeneric.h"

#define LOGDOMAIN "RPCFTW"
#define FTWDOMAIN "FTW"

namespace {

const ZVSoapType_s kFilesList[] = {{"files", 1}, {NULL, 0}};

const char* txt(const char* t) { return t != NULL ? t : "(null)"; }

// What identifies a page, to notice a service that sends the same page
// again instead of the next one.
struct PageSig {
  size_t count = 0;
  std::string first, last;
  bool operator==(const PageSig& o) const { return count == o.count && first == o.first && last == o.last; }
};

// One folder being listed.  Folders nest on this heap stack, never on the
// machine's: the walk must fit a 64 KiB thread whatever the tree's depth.
struct Frame {
  IZVMap* rec = NULL;  // counted
  int page = 0;
  bool fetched = false;  // the current page's entries are loaded
  std::vector<IZVMap*> entries;  // counted
  size_t next = 0;
  bool more = false;  // the current page asks for the next
  bool havePrev = false;
  PageSig prev;
  int result = 0;
  // The walk state before the current entry, restored after it.
  qxrpcftw_s saved = {0, 0, 0};
  int savedLen = 0;
};

struct Walk {
  const char* valtoken;
  int depthLimit;
  int flags;
  qxrpcftw_callback_t callback;
  void* context;
  IZVVQURI* root;
  qxrpcftw_s ftw;
  char* path;
  int pathLen;
  std::vector<Frame> stack;
};

const char* name_of(IZVMap* rec) {
  const char* n = rec->getStringAtKey("name");
  return n != NULL ? n : rec->getStringAtKey("filename");
}

// Appends "/" (not before the first name) and name, cut at the buffer's
// end, and points base at the name (at the terminator when nothing fit).
void append_name(Walk* w, const char* name) {
  int len = w->pathLen;
  if (len > 0 && len < QXRPCFTW_PATH_SIZE - 1) w->path[len++] = '/';
  w->ftw.base = len;
  if (name != NULL) {
    size_t room = (size_t)(QXRPCFTW_PATH_SIZE - 1 - len);
    size_t n = strnlen(name, room);
    memcpy(w->path + len, name, n);
    len += (int)n;
  }
  w->path[len] = 0;
  w->pathLen = len;
}

void cut_path(Walk* w, int len) {
  w->pathLen = len;
  w->path[len] = 0;
}

int call(Walk* w, IZVMap* rec, int kind) {
  IZVVQURI* uri = NULL;
  const char* fileid = rec->getStringAtKey("fileid");
  if (ZVVQURI__newRelativeFile(&uri, w->root, fileid != NULL ? fileid : "") != BRERR_NONE) uri = NULL;
  int r = w->callback(w->path, rec, uri, kind, &w->ftw, w->context);
  if (uri != NULL) uri->dnref();
  return r;
}

int visit_file(Walk* w, IZVMap* rec) {
  append_name(w, name_of(rec));
  return w->callback != NULL ? call(w, rec, BRFTW_F) : 0;
}

enum FolderStart { FOLDER_DONE, FOLDER_POST, FOLDER_LIST };

// Steps before a folder's listing: its name, the pre-visit and the depth
// limit.  *result is the folder's result so far.
FolderStart begin_folder(Walk* w, IZVMap* rec, int* result) {
  const char* name = name_of(rec);
  IZVStr* svcName = NULL;
  if (w->ftw.level == 0 && name != NULL && strcmp(name, ".") == 0 && rec->getStringAtKey("fileid") != NULL &&
      strcmp(rec->getStringAtKey("fileid"), "0") == 0) {
    svcName = qxsvccache__getServiceName(w->root->getDeviceid(), w->root->getServiceid());
    if (svcName != NULL && svcName->getString() != NULL) name = svcName->getString();
  }
  append_name(w, name);
  if (svcName != NULL) svcName->dnref();

  *result = 0;
  if ((w->flags & BRFTW_PREVISIT) && w->callback != NULL) {
    w->ftw.state |= BRFTW_STATE_PREVISIT;
    int r = call(w, rec, BRFTW_D);
    w->ftw.state &= ~BRFTW_STATE_PREVISIT;
    if (r == BRFTW_STOP) {
      *result = BRFTW_STOP;
      return FOLDER_DONE;
    }
    if (r == BRFTW_SKIP_SUBTREE) return FOLDER_DONE;
    if (r != BRFTW_CONTINUE) {
      *result = r;
      return FOLDER_POST;
    }
  }
  if (w->depthLimit > 0 && w->ftw.level >= w->depthLimit) {
    __brlog(FTWDOMAIN, BRLOG_SEVERITY_DEBUG, "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n",
            w->ftw.level, w->path);
    return FOLDER_POST;
  }
  return FOLDER_LIST;
}

// The post-visit, which replaces the folder's result.
int end_folder(Walk* w, IZVMap* rec, int result) {
  if (!(w->flags & BRFTW_PREVISIT) || w->callback == NULL) return result;
  int r = call(w, rec, BRFTW_D);
  return r == BRFTW_SKIP_SUBTREE ? 0 : r;
}

// The API URL of the walk's service with a new reference, or NULL.
IZVURL* api_url(Walk* w) {
  IZVURL* url = qxsvccache__getAPIURL(w->root->getDeviceid(), w->root->getServiceid());
  if (url == NULL && g_zvsvcurl__api != NULL) {
    url = g_zvsvcurl__api;
    url->upref();
  }
  return url;
}

BR_MUST_CHECK brerror_t new_client(Walk* w, ZVRPCGeneric** out) {
  IZVURL* url = api_url(w);
  if (url == NULL) return BRERR_NOCONN;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, out);
  url->dnref();
  return rc;
}

// The result of a failed call, after logging it.
int failed_call(ZVRPCGeneric* rpc, int rc) {
  if (rc == BRERR_FAULT) {
    char msg[256];
    int code = rpc->getLastErrorCode();
    if (rpc->produceFaultMessage(msg, sizeof(msg), NULL) < 0) msg[0] = 0;
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "   RPC Error Code: %d '%s'\n", code, msg);
    return -code;
  }
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "   RPC Local Error: %d (%s)\n", rc, brerror_tostring(rc));
  return rc;
}

void release_entries(Frame* f) {
  for (IZVMap* m : f->entries) m->dnref();
  f->entries.clear();
  f->next = 0;
}

// Fetches page f->page of the folder into f->entries and decides whether
// another page follows.  0, or the folder's error.
int fetch_page(Walk* w, Frame* f) {
  const char* folderId = txt(f->rec->getStringAtKey("fileid"));
  if (f->page >= QXRPCFTW_MAX_PAGES) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Listing of '%s' passed %d pages, given up\n", folderId,
            QXRPCFTW_MAX_PAGES);
    return BRERR_TOOMANY;
  }
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = new_client(w, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->useTypeList(kFilesList);
  if (rc != BRERR_NONE) {
    rpc->dnref();
    return rc;
  }
  char page[16];
  snprintf(page, sizeof(page), "%d", f->page);
  __brlog(FTWDOMAIN, BRLOG_SEVERITY_DEBUG2, "[%3d] listFiles(%s:%s:%s page:%d)\n", w->ftw.level, txt(w->root->getDeviceid()),
          txt(w->root->getServiceid()), folderId, f->page);
  rc = rpc->syncOp("listFiles", "valtoken", w->valtoken, "deviceid", w->root->getDeviceid(), "serviceid",
                   w->root->getServiceid(), "parentid", folderId, "maxcount", "500", "pageoffset", page,
                   (const char*)NULL);
  if (rc != BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed to list files via RPC: '%s'\n", folderId);
    int r = failed_call(rpc, rc);
    rpc->dnref();
    return r;
  }
  const char* countText = rpc->getArgumentByName("count");
  long count = countText != NULL ? strtol(countText, NULL, 0) : -1;
  IZVIter* it = rpc->getArgumentIterator("files");
  if (it != NULL) {
    for (;;) {
      zvtype_t t = ZVTYPE_IID_IZVMAP;
      void* v = NULL;
      brerror_t g = it->getNext(&t, &v);
      if (g == BRERR_RANGE) break;
      if (g == BRERR_NONE && v != NULL) f->entries.push_back(static_cast<IZVMap*>(v));
    }
    it->dnref();
  }
  rpc->dnref();

  // A service that never says "count" would be asked for ever: then the
  // entries of the reply tell whether the page was full.
  f->more = countText != NULL ? (unsigned)count >= QXRPCFTW_PAGE_SIZE : f->entries.size() >= QXRPCFTW_PAGE_SIZE;
  PageSig sig;
  sig.count = f->entries.size();
  if (!f->entries.empty()) {
    sig.first = txt(f->entries.front()->getStringAtKey("fileid"));
    sig.last = txt(f->entries.back()->getStringAtKey("fileid"));
  }
  if (f->havePrev && sig == f->prev) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Listing of '%s' repeats page %d, given up\n", folderId, f->page - 1);
    release_entries(f);
    return BRERR_TOOMANY;
  }
  f->prev = sig;
  f->havePrev = true;
  return BRERR_NONE;
}

// Folds an entry's result into its folder's.
void apply(Frame* f, int r) {
  if (r == BRFTW_SKIP_SIBLINGS) {
    f->next = f->entries.size();
    f->result = 0;
  } else {
    f->result = r;
  }
}

void push_folder(Walk* w, IZVMap* rec) {
  rec->upref();
  w->stack.emplace_back();
  w->stack.back().rec = rec;
}

// Visits one entry of the top frame: a file or a folder that needs no
// listing ends here; a folder to list is pushed.
void visit_entry(Walk* w) {
  Frame* f = &w->stack.back();
  IZVMap* e = f->entries[f->next++];
  const char* type = e->getStringAtKey("type");
  const char* name = name_of(e);
  if (type == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Missing file type: '%s'\n", txt(name));
    return;
  }
  f->saved = w->ftw;
  f->savedLen = w->pathLen;
  int r;
  if (strcmp(type, "0") == 0) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2, "  -- FILE: [%s] '%s' %s\n", type, txt(name), txt(e->getStringAtKey("size")));
    r = visit_file(w, e);
  } else {
    if (strcmp(type, "1") == 0)
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG2, "  --  DIR: [%s] '%s'\n", type, txt(name));
    else
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  --  UNKNOWN COLLECTION: [%s] '%s'\n", type, txt(name));
    FolderStart s = begin_folder(w, e, &r);
    if (s == FOLDER_LIST) {
      push_folder(w, e);
      return;  // f is stale from here on
    }
    if (s == FOLDER_POST) r = end_folder(w, e, r);
  }
  w->ftw = f->saved;
  cut_path(w, f->savedLen);
  apply(f, r);
}

// Advances the top frame by one step; returns true when it has finished
// (its post-visit is then due).
bool step(Walk* w) {
  Frame* f = &w->stack.back();
  if (!f->fetched) {
    if (f->result != 0) return true;
    f->result = fetch_page(w, f);
    if (f->result != 0) return true;
    f->fetched = true;
    w->ftw.level++;
    return false;
  }
  if (f->result == 0 && f->next < f->entries.size()) {
    visit_entry(w);
    return false;
  }
  w->ftw.level--;
  release_entries(f);
  f->fetched = false;
  if (f->result == 0 && f->more) {
    f->page++;
    return false;
  }
  return true;
}

// Walks a listed folder and everything under it; the folder's result.
int walk_listed(Walk* w, IZVMap* rec) {
  push_folder(w, rec);
  int r = 0;
  for (;;) {
    if (!step(w)) continue;
    Frame* f = &w->stack.back();
    r = end_folder(w, f->rec, f->result);
    release_entries(f);
    f->rec->dnref();
    w->stack.pop_back();
    if (w->stack.empty()) return r;
    Frame* parent = &w->stack.back();
    w->ftw = parent->saved;
    cut_path(w, parent->savedLen);
    apply(parent, r);
  }
}

void walk_root(Walk* w, IZVMap* rec) {
  const char* type = rec->getStringAtKey("type");
  if (type == NULL) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Missing file type: '%s'\n", txt(name_of(rec)));
    return;
  }
  if (strcmp(type, "0") == 0) {
    visit_file(w, rec);
    return;
  }
  int r = 0;
  FolderStart s = begin_folder(w, rec, &r);
  if (s == FOLDER_LIST)
    walk_listed(w, rec);
  else if (s == FOLDER_POST)
    end_folder(w, rec, r);
}

// getFile of the root: the record (a new reference, NULL when the reply
// holds none) or the failure.
BR_MUST_CHECK brerror_t fetch_root(Walk* w, IZVMap** out) {
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = new_client(w, &rpc);
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOp("getFile", "valtoken", w->valtoken, "deviceid", w->root->getDeviceid(), "serviceid",
                   w->root->getServiceid(), "fileid", w->root->getFileid(), (const char*)NULL);
  if (rc != BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed to get file via RPC: '%s'\n",
            ZVURI__text(w->root, txt(NULL)).c_str());
    rc = failed_call(rpc, rc);
    rpc->dnref();
    return rc;
  }
  *out = rpc->getArgumentMap("file");
  rpc->dnref();
  return BRERR_NONE;
}

}  // namespace

brerror_t qxrpcftw__nftw(const char* valtoken, IZVVQURI* root, qxrpcftw_callback_t callback, int depthLimit,
                         int flags, void* context) {
  if (root == NULL) return BRERR_INVAL;
  Walk w;
  w.valtoken = valtoken != NULL ? valtoken : "";
  w.depthLimit = depthLimit;
  w.flags = flags;
  w.callback = callback;
  w.context = context;
  w.root = root;
  w.ftw = {0, 0, 0};
  w.path = NULL;
  w.pathLen = 0;

  IZVMap* rec = NULL;
  brerror_t rc = fetch_root(&w, &rec);
  if (rc != BRERR_NONE || rec == NULL) return rc;
  w.path = static_cast<char*>(malloc(QXRPCFTW_PATH_SIZE));
  if (w.path == NULL) {
    rec->dnref();
    return BRERR_NOMEM;
  }
  w.path[0] = 0;
  walk_root(&w, rec);
  rec->dnref();
  free(w.path);
  return BRERR_NONE;
}
