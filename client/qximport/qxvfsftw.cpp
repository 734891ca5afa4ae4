#include "qxvfsftw.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brlog.h"
#include "qxrpcftw.h"
#include "qxsvccache.h"
#include "zvsvcmultiplex.h"
#include "zvvfs2.h"
#include "zvvfsrevadapter.h"

#define LOGDOMAIN "VFSFTW"

namespace {

// One folder being listed.  Folders nest on this heap stack, never on the
// machine's, so a deep tree walks on a 64 KiB library thread.
struct Frame {
  IZVVFSFile* folder;  // counted
  IZVIter* it;         // counted; NULL once its entries are done
  int pathLen;         // the path before the folder's name
  int base;
  int result;
};

struct Walk {
  const char* valtoken;
  int depthLimit;
  int flags;
  qxvfsftw_callback_t callback;
  void* context;
  IZVVQURI* root;
  qxvfsftw_s ftw;
  char* path;  // QXRPCFTW_PATH_SIZE bytes
  int pathLen;
  std::vector<Frame> stack;
};

const char* txt(const char* t) { return t != NULL ? t : "(null)"; }

void append_name(Walk* w, const char* name) {
  w->ftw.base = w->pathLen == 0 ? 0 : w->pathLen + 1;
  int len = w->pathLen;
  if (len > 0 && len < QXRPCFTW_PATH_SIZE - 1) w->path[len++] = '/';
  const char* n = txt(name);
  while (*n != '\0' && len < QXRPCFTW_PATH_SIZE - 1) w->path[len++] = *n++;
  w->path[len] = '\0';
  w->pathLen = len;
}

void cut_path(Walk* w, int len, int base) {
  w->pathLen = len;
  w->path[len] = '\0';
  w->ftw.base = base;
}

int call(Walk* w, IZVVFSFile* file, int kind) {
  IZVVQURI* uri = NULL;
  if (ZVVQURI__newRelativeFile(&uri, w->root, txt(file->getID())) != BRERR_NONE) uri = NULL;
  int r = w->callback(w->path, file, uri, kind, &w->ftw, w->context);
  if (uri != NULL) uri->dnref();
  return r;
}

// The name a service's root ("0" named ".") is walked under: the cached
// service name, else the multiplexer's display name of the device's service.
std::string root_name(Walk* w, IZVVFSFile* file) {
  const char* name = txt(file->getFileName());
  if (w->ftw.level != 0 || strcmp(name, ".") != 0 || strcmp(txt(file->getID()), "0") != 0) return name;
  IZVStr* cached = qxsvccache__getServiceName(w->root->getDeviceid(), w->root->getServiceid());
  if (cached != NULL) {
    std::string n = txt(cached->getString());
    cached->dnref();
    return n;
  }
  IZVSVCMultiplex* mux = NULL;
  if (ZVSVCMultiplex__getInstance(&mux) != BRERR_NONE) return name;
  IZVSVCService* svc = NULL;
  std::string n = name;
  if (mux->getServiceByDevice(&svc, w->root->getDeviceid()) == BRERR_NONE && svc != NULL) {
    if (svc->getDisplayName() != NULL) n = svc->getDisplayName();
    svc->dnref();
  }
  mux->dnref();
  return n;
}

// A child's result as its folder takes it: 3 ends the folder's entries with
// 0, anything but 0 ends them with that result.
void take_result(Frame* f, int r) {
  if (r == BRFTW_CONTINUE) return;
  if (r != BRFTW_SKIP_SIBLINGS) f->result = r;
  if (f->it != NULL) {
    f->it->dnref();
    f->it = NULL;
  }
}

// The pre-visit, the depth limit and the listing of a folder at the current
// level.  Pushes a frame (0), or answers the folder's whole result without
// one (a stop, or a skip at the pre-visit).
int open_folder(Walk* w, IZVVFSFile* folder, bool* pushed) {
  *pushed = false;
  int savedLen = w->pathLen, savedBase = w->ftw.base;
  append_name(w, root_name(w, folder).c_str());
  int r = BRFTW_CONTINUE;
  if ((w->flags & BRFTW_PREVISIT) && w->callback != NULL) {
    w->ftw.state |= BRFTW_STATE_PREVISIT;
    r = call(w, folder, BRFTW_D);
    w->ftw.state &= ~BRFTW_STATE_PREVISIT;
    if (r == BRFTW_STOP || r == BRFTW_SKIP_SUBTREE) {
      cut_path(w, savedLen, savedBase);
      return r == BRFTW_STOP ? BRFTW_STOP : BRFTW_CONTINUE;
    }
  }
  Frame f = {folder, NULL, savedLen, savedBase, r};
  if (r == BRFTW_CONTINUE) {
    if (w->depthLimit > 0 && w->ftw.level >= w->depthLimit) {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG, "%2d +++ DEPTH SPECIFIED BY MAXDEPTH EXCEEDED - NOT RECURSING (%s)!\n",
              w->ftw.level, w->path);
    } else {
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "[%3d] listFiles(%s:%s:%s)\n", w->ftw.level, txt(w->root->getDeviceid()),
              txt(w->root->getServiceid()), txt(folder->getID()));
      brerror_t rc = folder->iterateChildren(&f.it, 0, NULL, NULL, 0, -1);
      if (rc != BRERR_NONE) {
        __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed to list children: '%s' %d (%s)\n", txt(folder->getID()), rc,
                brerror_tostring(rc));
        f.it = NULL;
        f.result = rc;
      }
    }
  }
  folder->upref();
  w->stack.push_back(f);
  *pushed = true;
  return BRFTW_CONTINUE;
}

// The post-visit of the top folder, which replaces its result; pops it.
int close_folder(Walk* w) {
  Frame f = w->stack.back();
  w->stack.pop_back();
  if (f.it != NULL) f.it->dnref();
  w->ftw.level = (int)w->stack.size();
  int r = f.result;
  if ((w->flags & BRFTW_PREVISIT) && w->callback != NULL) {
    r = call(w, f.folder, BRFTW_D);
    if (r == BRFTW_SKIP_SUBTREE) r = BRFTW_CONTINUE;
  }
  cut_path(w, f.pathLen, f.base);
  f.folder->dnref();
  return r;
}

// The next entry of the top folder (a new reference), or NULL at its end.
// A listing that breaks off part way ends the folder too, but is logged: the
// walk's result never tells it.
IZVVFSFile* next_child(Frame* f) {
  if (f->it == NULL || f->result != BRFTW_CONTINUE) return NULL;
  IZVVFSFile* child = NULL;
  brerror_t rc = IZVVFSFile__nextChild(f->it, &child);
  if (rc == BRERR_NONE) return child;
  if (rc != BRERR_RANGE)
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed to list children: '%s' %d (%s)\n", txt(f->folder->getID()), rc,
            brerror_tostring(rc));
  return NULL;
}

int visit_file(Walk* w, IZVVFSFile* file) {
  int savedLen = w->pathLen, savedBase = w->ftw.base;
  append_name(w, file->getFileName());
  int r = w->callback != NULL ? call(w, file, BRFTW_F) : BRFTW_CONTINUE;
  cut_path(w, savedLen, savedBase);
  return r;
}

// One entry of the top folder: a file is visited, a folder opened (its
// result comes when it closes).  *pushed when a frame was added.
int visit_entry(Walk* w, IZVVFSFile* child, bool* pushed) {
  *pushed = false;
  int type = child->getFileType();
  if (type == ZVVFS2_FILE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "  -- FILE: [%d] '%s' %lld\n", type, txt(child->getFileName()),
            (long long)IZVVFSFile__getPrimaryResourceSize(child));
    return visit_file(w, child);
  }
  if (type == ZVVFS2_FOLDER) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG1, "  --  DIR: [%d] '%s'\n", type, txt(child->getFileName()));
  } else {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_INFO, "  --  UNKNOWN COLLECTION: [%d] '%s'\n", type, txt(child->getFileName()));
  }
  return open_folder(w, child, pushed);
}

int walk_folder(Walk* w, IZVVFSFile* rootFolder) {
  bool pushed = false;
  int r = open_folder(w, rootFolder, &pushed);
  if (!pushed) return r;
  while (!w->stack.empty()) {
    IZVVFSFile* child = next_child(&w->stack.back());
    if (child != NULL) {
      w->ftw.level = (int)w->stack.size();
      r = visit_entry(w, child, &pushed);
      child->dnref();
      if (!pushed) take_result(&w->stack.back(), r);
      continue;
    }
    r = close_folder(w);
    if (!w->stack.empty()) take_result(&w->stack.back(), r);
  }
  return r;
}

// The VFS of the root's service as a VFS2 (a new reference), or the failure.
BR_MUST_CHECK brerror_t open_vfs(const char* valtoken, IZVVQURI* root, IZVVFS2** out) {
  IZVSVCMultiplex* mux = NULL;
  brerror_t rc = ZVSVCMultiplex__getInstance(&mux);
  if (rc != BRERR_NONE) return rc;
  void* p = NULL;
  rc = mux->getifc(ZVTYPE_IID_IZVVFSMANAGER, &p);
  mux->dnref();
  if (rc != BRERR_NONE) return rc;
  IZVVFSManager* manager = static_cast<IZVVFSManager*>(p);
  IZVVFS* vfs = NULL;
  rc = manager->getVFS(&vfs, valtoken, root->getDeviceid(), root->getServiceid());
  if (rc == BRERR_NONE) {
    *out = new ZVVFSBaseRevAdapter(manager, vfs);
    vfs->dnref();
  }
  manager->dnref();
  return rc;
}

}  // namespace

brerror_t qxvfsftw__nftw(const char* valtoken, IZVVQURI* root, qxvfsftw_callback_t callback, int depthLimit,
                         int flags, void* context) {
  if (root == NULL) return BRERR_INVAL;
  IZVVFS2* vfs = NULL;
  brerror_t rc = open_vfs(valtoken, root, &vfs);
  if (rc != BRERR_NONE) return rc;
  IZVVFSFile* top = NULL;
  rc = vfs->getFileByID(txt(root->getFileid()), &top);
  if (rc != BRERR_NONE) {
    __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Failed to get file: '%s' %d (%s)\n", txt(root->getFileid()), rc,
            brerror_tostring(rc));
    vfs->dnref();
    return rc;
  }
  Walk w = {valtoken, depthLimit, flags, callback, context, root, {0, 0, 0}, NULL, 0, {}};
  w.path = (char*)calloc(1, QXRPCFTW_PATH_SIZE);
  if (w.path == NULL) {
    rc = BRERR_NOMEM;
  } else if (top->getFileType() == ZVVFS2_FILE) {
    visit_file(&w, top);
  } else {
    walk_folder(&w, top);
  }
  free(w.path);
  top->dnref();
  vfs->dnref();
  return rc;
}
