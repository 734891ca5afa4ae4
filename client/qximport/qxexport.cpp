#include "qxexport.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "brhttp.h"
#include "brlog.h"
#include "brsocket.h"
#include "brstr.h"
#include "qxrpcftw.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "zvbrhttpreqstrm.h"
#include "zvfile.h"
#include "zvhttpconnpool.h"
#include "zvrpcgeneric.h"
#include "zvstream.h"
#include "zvversion.h"

static const char* kDomain = "EXPORT";

// ---- names and paths ----------------------------------------------------------------

// A service name as one local path component: separators and the like made
// '_' and the names that would collapse or climb ("", ".", "..") made "_".
// BRERR_NAMETOOLONG when it does not fit size.
BR_MUST_CHECK static brerror_t safe_component(const char* name, char* out, int size) {
  if (name == NULL) name = "";
  if ((int)strlen(name) >= size) return BRERR_NAMETOOLONG;
  brerror__discard(ZVFile__makeSafeFilename(name, out, size));  // always 0
  if (out[0] == '\0' || strcmp(out, ".") == 0 || strcmp(out, "..") == 0) snprintf(out, size, "_");
  return BRERR_NONE;
}

// 1 when folder (an existing folder) resolves inside root (or is root), so
// that nothing made in it can land elsewhere, links included.
static int folder_is_under(const char* folder, const char* root) {
  char* f = realpath(folder, NULL);
  char* r = realpath(root, NULL);
  int ok = 0;
  if (f != NULL && r != NULL) {
    size_t n = strlen(r);
    ok = strncmp(f, r, n) == 0 && (f[n] == '\0' || f[n] == '/' || (n == 1 && r[0] == '/'));
  }
  free(f);
  free(r);
  return ok;
}

// ---- the record ----------------------------------------------------------------------

static const char* record_name(IZVMap* record) {
  const char* name = IZVMap__getStringAtKey(record, "name");
  return name != NULL ? name : IZVMap__getStringAtKey(record, "filename");
}

static int64_t record_int64(IZVMap* record, const char* key, int64_t missing) {
  const char* text = IZVMap__getStringAtKey(record, key);
  return text != NULL ? brstrtoll(text, NULL, 0) : missing;
}

// ---- the service ------------------------------------------------------------------------

// The API URL of the service (a new reference), or NULL.
static IZVURL* api_url(qxexport__args_t* args) {
  IZVURL* url = NULL;
  if (args->apiurl != NULL) {
    if (ZVURL__newFromString(&url, args->apiurl) == BRERR_NONE) return url;
    return NULL;
  }
  url = qxsvccache__getAPIURL(args->deviceid, args->serviceid);
  if (url != NULL) return url;
  if (g_zvsvcurl__api != NULL && ZVURL__copy(&url, g_zvsvcurl__api) == BRERR_NONE) return url;
  return NULL;
}

static void log_rpc_failure(ZVRPCGeneric* rpc, int rc) {
  int code = rpc->getLastErrorCode();
  if (code >= 0) {
    char fault[256];
    fault[0] = '\0';
    rpc->produceFaultMessage(fault, sizeof fault, NULL);
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Error Code: %d '%s'\n", code, fault);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "   RPC Local Error: %d (%s)\n", rc, brerror_tostring(rc));
  }
}

// The service's record of fileid (a new reference in *out).
BR_MUST_CHECK static brerror_t fetch_record(qxexport__args_t* args, const char* fileid, IZVMap** out) {
  IZVURL* url = api_url(args);
  if (url == NULL) return BRERR_NOCONN;
  ZVRPCGeneric* rpc = NULL;
  brerror_t rc = ZVHTTPConnPool__getRPC(url, &rpc);
  url->dnref();
  if (rc != BRERR_NONE) return rc;
  rc = rpc->syncOp("getFile", "valtoken", args->valtoken, "deviceid", args->deviceid, "serviceid", args->serviceid,
                   "fileid", fileid, NULL, NULL);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to get file via RPC: '%s'\n", fileid);
    log_rpc_failure(rpc, rc);
  } else {
    *out = rpc->getArgumentMap("file");
    if (*out == NULL) rc = BRERR_NOENT;
  }
  rpc->dnref();
  return rc;
}

// Older firmware takes the token in the path instead of a cookie, but only
// when the files host is a dotted IPv4 address.
static int token_in_path(qxexport__args_t* args, IZVURL* url) {
  IZVStr* version = qxsvccache__getServiceVersion(args->deviceid, args->serviceid);
  if (version == NULL) return 0;
  unsigned v[4] = {0, 0, 0, 0};
  brerror__discard(zvversion__parse(version->getString(), v));  // always 0; a stray character is logged
  __brlog("IMPORT", BRLOG_SEVERITY_INFO, "Verifying Service Version '%s': [%u.%u.%u.%u]\n", version->getString(),
          v[0], v[1], v[2], v[3]);
  version->dnref();
  int older = v[0] <= 2 || (v[0] == 3 && v[1] < 2);
  if (older && v[0] <= 2) __brlog("IMPORT", BRLOG_SEVERITY_INFO, "  -- Older 2.x or 1.x firmware!\n");
  if (older && v[0] > 2) __brlog("IMPORT", BRLOG_SEVERITY_INFO, "  -- Older 3.x firmware!\n");
  struct in_addr addr;
  const char* host = url->getHostname();
  if (!older || host == NULL || inet_pton(AF_INET, host, &addr) != 1) return 0;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "  -- Older firmware local(%s) -- no cookie\n", host);
  return 1;
}

// The files path of the content: the API path with its first "/api" made
// "/files" and the rest cut, then [token/]device/service/file.  logged gets
// the same with the token masked.
BR_MUST_CHECK static brerror_t content_path(qxexport__args_t* args, IZVURL* url, const char* fileid, int withToken, char* path,
                              char* logged, int size) {
  const char* p = url->getPath() != NULL ? url->getPath() : "";
  const char* api = strstr(p, "/api");
  int prefix = api != NULL ? (int)(api - p) : (int)strlen(p);
  int n, m;
  if (withToken) {
    n = snprintf(path, size, "%.*s/files/%s/%s/%s/%s", prefix, p, args->valtoken, args->deviceid, args->serviceid,
                 fileid);
    m = snprintf(logged, size, "%.*s/files/****/%s/%s/%s", prefix, p, args->deviceid, args->serviceid, fileid);
  } else {
    n = snprintf(path, size, "%.*s/files/%s/%s/%s", prefix, p, args->deviceid, args->serviceid, fileid);
    m = snprintf(logged, size, "%s", path);
  }
  return n < 0 || n >= size || m < 0 || m >= size ? BRERR_NAMETOOLONG : BRERR_NONE;
}

// ---- the transfer ----------------------------------------------------------------------

static int received_cb(ZVStreamSendToInfo_s* info) {
  qxexport__args_t* args = static_cast<qxexport__args_t*>(info->context);
  if (args->bytesSent != NULL) args->bytesSent->store(info->written, std::memory_order_relaxed);
  if (args->cancel != NULL && args->cancel->load(std::memory_order_relaxed)) return BRERR_CANCELED;
  return 0;
}

static bool canceled(qxexport__args_t* args) {
  return args->cancel != NULL && args->cancel->load(std::memory_order_relaxed) != 0;
}

// Sends the GET and copies the body into file; the transfer's result.
BR_MUST_CHECK static brerror_t get_body(qxexport__args_t* args, BRHTTPConnection_s* conn, const char* path, int withToken,
                          IZVStream* file, int64_t size) {
  BRHTTPRequest_s* req = NULL;
  brerror_t rc = BRHTTPConnection__newRequest(conn, &req, "GET", path, "HTTP/1.1");
  if (rc != BRERR_NONE) return rc;
  if (!withToken) {
    char cookie[512];
    snprintf(cookie, sizeof cookie, "valtoken=%s", args->valtoken != NULL ? args->valtoken : "");
    brerror__discard(BRHTTPRequest__addRequestHeader(req, "Cookie", cookie));  // fails only for a Content-Length
  }
  char reason[256];
  reason[0] = '\0';
  int status = BRHTTPRequest__receiveResponseHeader(req, NULL, 0, reason, sizeof reason);
  if (status < 200 || status > 299) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "   -- Stream Response: %d %s\n", status, reason);
    rc = status < 0 ? status : BRERR_FAULT;
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "   -- Stream Response: %d %s\n", status, reason);
    ZVBRHTTPReqStrm body(req);
    int64_t got = ZVStream__sendToHelper(&body, file, -1, received_cb, args);
    if (got < 0) {
      rc = (brerror_t)got;
    } else if (canceled(args)) {
      rc = BRERR_CANCELED;
    } else if (size >= 0 && got < size) {
      __brlog(kDomain, BRLOG_SEVERITY_WARNING,
              "   -- Short recv - we may have timed out or run out of space, deleting...\n");
      rc = BRERR_NOSPACE;
    }
  }
  BRHTTPRequest__destroy(req);
  return rc;
}

BR_MUST_CHECK static brerror_t download(qxexport__args_t* args, const char* fileid, IZVStream* file, int64_t size) {
  IZVURL* url = api_url(args);
  if (url == NULL) return BRERR_NOCONN;
  int withToken = token_in_path(args, url);
  char* path = (char*)malloc(QXEXPORT_PATHMAX);
  char* logged = (char*)malloc(QXEXPORT_PATHMAX);
  brerror_t rc = path != NULL && logged != NULL
                     ? content_path(args, url, fileid, withToken, path, logged, QXEXPORT_PATHMAX)
                     : BRERR_NOMEM;
  BRHTTPConnection_s* conn = NULL;
  if (rc == BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "Getting Stream from %s://%s:%u%s\n", url->getScheme(),
            url->getHostname(), (unsigned)url->getPort(), logged);
    rc = ZVHTTPConnPool__getHTTPConn(url, &conn);
  }
  if (rc == BRERR_NONE) {
    rc = get_body(args, conn, path, withToken, file, size);
    brerror__discard(ZVHTTPConnPool__releaseHTTPConn(url, conn));  // the pool takes it over in every case
  }
  free(logged);
  free(path);
  url->dnref();
  return rc;
}

static void set_times(const char* path, IZVMap* record) {
  int64_t mtime = record_int64(record, "mtime", 0);
  int64_t ctime = record_int64(record, "ctime", 0);
  if (mtime > 0) {
    struct timeval tv[2];
    tv[0].tv_sec = (time_t)(mtime / 1000);
    tv[0].tv_usec = (suseconds_t)(mtime % 1000 * 1000);
    tv[1] = tv[0];
    brerror_t rc = ZVFile__utimes(path, tv);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to set times of '%s': %d (%s)\n", path, rc,
              brerror_tostring(rc));
  }
  if (ctime > 0) {
    struct timeval tv;
    tv.tv_sec = (time_t)(ctime / 1000);
    tv.tv_usec = (suseconds_t)(ctime % 1000 * 1000);
    // Not every platform can set a creation time (BRERR_NOTIMPL): the file is complete.
    brerror__discard(ZVFile__setCreationTime(path, &tv));
  }
}

// ---- one file ------------------------------------------------------------------------------

BR_MUST_CHECK static brerror_t check_folder(qxexport__args_t* args) {
  ZVFile_stat_s st;
  if (ZVFile__stat_fixed(args->localpath, &st) != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to stat target path: '%s'\n", args->localpath);
    return BRERR_INVAL;
  }
  const char* root = args->destroot != NULL ? args->destroot : args->localpath;
  if (!st.isdir || !folder_is_under(args->localpath, root)) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Invalid target path: '%s'\n", args->localpath);
    return BRERR_INVAL;
  }
  return BRERR_NONE;
}

BR_MUST_CHECK static brerror_t check_space(qxexport__args_t* args, int64_t size) {
  if (size <= 0) return BRERR_NONE;
  ZVFile_statfs_s fs;
  if (ZVFile__statFS(args->localpath, &fs) != BRERR_NONE) return BRERR_NONE;
  // What the user may use: the blocks kept for the superuser are not ours.
  int64_t avail = (int64_t)(fs.bavail * fs.bsize);
  if (avail >= size) return BRERR_NONE;
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Insufficient space at destination: '%s' (%lld < %lld)\n", args->localpath,
          (long long)avail, (long long)size);
  return BRERR_NOSPACE;
}

// The local path of the record's file in args->localpath, into path.
BR_MUST_CHECK static brerror_t local_file_path(qxexport__args_t* args, IZVMap* record, char* path, int size) {
  int n = snprintf(path, size, "%s", args->localpath);
  if (n < 0 || n + 2 >= size) return BRERR_NAMETOOLONG;
  if (n == 0 || path[n - 1] != '/') path[n++] = '/';
  path[n] = '\0';
  brerror_t rc = safe_component(record_name(record), path + n, size - n);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Local path too long for '%s'\n", args->localpath);
  }
  return rc;
}

// The mode a finished file gets: what a plain create would have given it
// (0666 less the process's umask, read where reading does not change it),
// else 0600.
static mode_t read_finished_mode() {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == NULL) return 0600;
  char line[256];
  mode_t mode = 0600;
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned mask = 0;
    if (sscanf(line, "Umask: %o", &mask) == 1) {
      mode = (mode_t)(0666 & ~mask);
      break;
    }
  }
  fclose(f);
  return mode;
}

// Read once: the programs set their umask at start-up, and a read for
// every file of a tree of small files would cost more than its rename.
static mode_t finished_mode() {
  static const mode_t mode = read_finished_mode();
  return mode;
}

// Moves the finished temporary file to its final name, never over an
// entry that appeared there meanwhile.  BRERR_EXISTS when one did.
BR_MUST_CHECK static brerror_t move_into_place(const char* tmp, const char* path) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return BRERR_NONE;
  int err = errno;
  // File systems without the no-replace rename: a hard link fails on an
  // existing name the same way.
  if (err == EINVAL || err == ENOSYS) {
    if (link(tmp, path) != 0) return brposix__maperrno(errno);
    if (unlink(tmp) != 0) __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to remove '%s'\n", tmp);
    return BRERR_NONE;
  }
  return brposix__maperrno(err);
}

// Downloads into a temporary file of the target folder (created
// exclusively, 0600) and gives it its final name only once it is complete,
// so that a process killed mid-transfer never leaves a truncated file under
// a name a later run takes for a finished one.
// ---- temporary files --------------------------------------------------------------------

// Whether name is one of our temporary names: "xqx_" and the six letters
// or digits mkstemp gives.
static bool is_temp_name(const char* name) {
  if (strncmp(name, "xqx_", 4) != 0 || strlen(name) != 10) return false;
  for (const char* c = name + 4; *c; c++)
    if (!isalnum((unsigned char)*c)) return false;
  return true;
}

// The folder's own descriptor, locked shared (a download making its
// temporary file) or exclusive (a clean-up), or -1 when it cannot be had:
// the clean-up never looks at a temporary file between its creation and
// the lock its writer takes on it.
static int lock_folder(const char* folder, int how) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, how) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// A temporary file of ours is locked by its writer while it is written and
// until it has its final name: a clean-up that can take the lock knows the
// writer has gone (killed).
static int lock_temp_file(const char* tmp) {
  int fd = open(tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Removes name in the folder dirfd when it is a temporary file an earlier,
// killed run left: ours (owner, 0600 regular file), and its lock free.
static void remove_if_abandoned(int dirfd, const char* folder, const char* name) {
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held, named;
  const bool ours = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
                    (held.st_mode & 07777) == 0600;
  if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
    if (unlinkat(dirfd, name, 0) == 0)
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Removed '%s/%s', left by an interrupted export\n", folder, name);
  }
  close(fd);
}

void qxexport__removeAbandonedTemps(const char* folder) {
  int dirfd = lock_folder(folder, LOCK_EX);
  if (dirfd < 0) return;
  int scan = dup(dirfd);
  DIR* dir = scan >= 0 ? fdopendir(scan) : NULL;
  if (dir == NULL && scan >= 0) close(scan);
  for (struct dirent* e; dir != NULL && (e = readdir(dir)) != NULL;)
    if (is_temp_name(e->d_name)) remove_if_abandoned(dirfd, folder, e->d_name);
  if (dir != NULL) closedir(dir);
  close(dirfd);
}

// Downloads into a temporary file of the target folder (created
// exclusively, 0600, and locked while this process works on it) and gives
// it its final name only once it is complete, so that a process killed
// mid-transfer never leaves a truncated file under a name a later run takes
// for a finished one; the later run removes the temporary file.
BR_MUST_CHECK static brerror_t download_into_place(qxexport__args_t* args, const char* fileid, IZVMap* record, int64_t size,
                                     const char* path, char* tmp) {
  IZVStream* file = NULL;
  const int folder = lock_folder(args->localpath, LOCK_SH);
  brerror_t rc = ZVStream__newTempStreamIn(&file, ZVSTREAM_WRITE, args->localpath, tmp, QXEXPORT_PATHMAX);
  const int held = rc == BRERR_NONE ? lock_temp_file(tmp) : -1;
  if (folder >= 0) close(folder);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to write '%s': %d (%s)\n", path, rc, brerror_tostring(rc));
    return rc;
  }
  rc = download(args, fileid, file, size);
  brerror_t closed = file->close();
  if (rc == BRERR_NONE) rc = closed;
  file->dnref();
  if (rc == BRERR_NONE) {
    set_times(tmp, record);
    if (chmod(tmp, finished_mode()) != 0) rc = brposix__maperrno(errno);
  }
  if (rc == BRERR_NONE) rc = move_into_place(tmp, path);
  if (rc != BRERR_NONE) {
    // The temporary name is ours alone (made exclusively): remove exactly it.
    if (unlink(tmp) != 0) __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to remove '%s'\n", tmp);
    if (rc == BRERR_EXISTS)
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to write '%s': %d (%s)\n", path, rc, brerror_tostring(rc));
  }
  if (held >= 0) close(held);  // only once the name is final or gone
  return rc;
}

// Whether the local entry st is the record's file as an export leaves it:
// a regular file of the record's size and modification time (to the
// millisecond, as set_times gives it).  An unknown size never matches.
static bool same_as_record(const struct stat& st, IZVMap* record, int64_t size) {
  const int64_t mtime = record_int64(record, "mtime", -1);
  const int64_t local = (int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
  return S_ISREG(st.st_mode) && size >= 0 && (int64_t)st.st_size == size && mtime > 0 && local == mtime;
}

BR_MUST_CHECK static brerror_t perform_record(qxexport__args_t* args, const char* fileid, IZVMap* record, char* path) {
  const char* type = IZVMap__getStringAtKey(record, "type");
  if (type == NULL || strcmp(type, "0") != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, type == NULL ? "Missing file type: '%s'\n" : "We only support files: '%s'\n",
            fileid);
    return BRERR_NONE;
  }
  if (canceled(args)) return BRERR_CANCELED;
  int64_t size = record_int64(record, "size", -1);
  brerror_t rc = local_file_path(args, record, path, QXEXPORT_PATHMAX);
  // The temporary name ("xqx_" and six characters) must fit as well.
  if (rc == BRERR_NONE && strlen(args->localpath) + 12 > QXEXPORT_PATHMAX) rc = BRERR_NAMETOOLONG;
  if (rc != BRERR_NONE) return rc;
  struct stat st;
  // Before the space check: a file already there needs no room, and a run
  // again into a nearly full folder must not call it an error.
  if (lstat(path, &st) == 0) {
    // Checked before the transfer too, so that an existing file costs no
    // download.
    if (same_as_record(st, record, size)) {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "Already there: '%s'\n", path);
      return BRERR_SKIPPED;
    }
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to write '%s': %d (%s)\n", path, BRERR_EXISTS,
            brerror_tostring(BRERR_EXISTS));
    return BRERR_EXISTS;
  }
  rc = check_space(args, size);
  if (rc != BRERR_NONE) return rc;
  char* tmp = (char*)malloc(QXEXPORT_PATHMAX);
  rc = tmp != NULL ? download_into_place(args, fileid, record, size, path, tmp) : BRERR_NOMEM;
  free(tmp);
  return rc;
}

brerror_t qxexport__perform(qxexport__args_t* args, const char* fileid, IZVMap* record) {
  if (canceled(args)) return BRERR_CANCELED;
  brerror_t rc = check_folder(args);
  if (rc != BRERR_NONE) return rc;
  if (canceled(args)) return BRERR_CANCELED;
  IZVMap* fetched = NULL;
  if (record == NULL) {
    rc = fetch_record(args, fileid, &fetched);
    if (rc != BRERR_NONE) return rc;
    record = fetched;
  }
  char* path = (char*)malloc(QXEXPORT_PATHMAX);
  rc = path != NULL ? perform_record(args, fileid, record, path) : BRERR_NOMEM;
  free(path);
  if (fetched != NULL) fetched->dnref();
  return rc;
}

unsigned qxexport__errorBits(brerror_t result, int* stop) {
  // 814 is a service fault the service's table gives no name.
  static const int kGoOn[] = {-ZVERRCODE_SERVER,        -ZVERRCODE_INVALID_ARGUMENT, -ZVERRCODE_OUT_OF_RANGE,
                              -ZVERRCODE_TIMEOUT,       -ZVERRCODE_TEMPORARY,        -ZVERRCODE_NO_SUCH_FILE,
                              -ZVERRCODE_FILE_EXISTS,   -ZVERRCODE_NAMED_FILE_MISSING, -814,
                              -ZVERRCODE_INVALID_NAME};
  *stop = 0;
  if (result == BRERR_NOSPACE) return QXCLIENTTASK_ERROR_NO_SPACE;
  if (result == BRERR_NOCONN) return QXCLIENTTASK_ERROR_NO_CONNECTION;
  if (result == -ZVERRCODE_NO_SPACE) {
    *stop = 1;
    return QXCLIENTTASK_ERROR_NO_SPACE;
  }
  if (result == -ZVERRCODE_NO_SUCH_SERVICE) {
    *stop = 1;
    return QXCLIENTTASK_ERROR_SERVICE_FAULT;
  }
  if (result < -ZVERRCODE_CLIENT) {
    *stop = 1;
    for (int code : kGoOn) {
      if (result == code) *stop = 0;
    }
  }
  return QXCLIENTTASK_ERROR_GENERIC;
}

// ---- the task ---------------------------------------------------------------------------

QXClientExportTask::QXClientExportTask(const char* id, QXClientTaskReference* source, IZVURI* dest)
    : QXClientTask(id, QXCLIENTTASK_TYPE_EXPORT, QXCLIENTTASK_CLASS_USER, 0, source, dest) {}

QXClientExportTask::~QXClientExportTask() { free(m_path); }

brerror_t QXClientExportTask__new(QXClientTask** out, const char* id, QXClientTaskReference* source, IZVURI* dest) {
  *out = new QXClientExportTask(id, source, dest);
  return BRERR_NONE;
}

int QXClientExportTask::notifyExportFile(IZVVQURI*, IZVMap*, QXClientTaskNotify_e) { return 1; }

void QXClientExportTask::runTask(const char* valtoken) {
  prepareExport(valtoken);
  performExport(valtoken);
}

brerror_t QXClientExportTask::getTaskCurrentProgress(IQXClientTaskProgress** out) {
  int64_t size = m_currentSize.load(std::memory_order_relaxed);
  int64_t received = m_received.load(std::memory_order_relaxed);
  int files = getTaskTotalFiles();
  double current = size > 0 ? (double)received * 100.0 / (double)size : 0.0;
  double whole = (double)m_bytesTotal.load(std::memory_order_relaxed) + (double)files * 1024.0;
  double overall = files > 0 && whole > 0
                       ? ((double)(getTaskFileIndex() + 1) * 1024.0 +
                          (double)m_bytesDone.load(std::memory_order_relaxed) + (double)received) *
                             100.0 / whole
                       : 0.0;
  __brlog(kDomain, BRLOG_SEVERITY_TRACE, "--- Task[%s] -- Progress Retrieved: %lld/%lld (%.2f%%/%.2f%%)\n", getTaskID(),
          (long long)received, (long long)size, current, overall);
  brmutex__lock(taskMutex());
  if (progressRecord() != NULL) {
    progressRecord()->setProgress((int)current);
    progressRecord()->setOverallProgress((int)overall);
  }
  brmutex__unlock(taskMutex());
  return QXClientTask::getTaskCurrentProgress(out);
}

IZVIter* QXClientExportTask::sourceURIs() {
  IQXClientTaskReference* source = NULL;
  if (getTaskSource(&source) != BRERR_NONE) return NULL;
  IZVIter* it = NULL;
  if (source->iterateReferenceURIs(&it) != BRERR_NONE) it = NULL;
  source->dnref();
  return it;
}

// The next service URI of it (a new reference), skipping other locations;
// NULL at the end.
static IZVVQURI* next_service_uri(IZVIter* it) {
  for (;;) {
    zvtype_t type = ZVTYPE_OWN;
    void* value = NULL;
    if (it == NULL || it->getNext(&type, &value) != BRERR_NONE) return NULL;
    IZVObj* obj = ZVRPCSerialize__asObj(type, value);
    if (obj == NULL) continue;
    void* vq = NULL;
    brerror_t rc = obj->getifc(ZVTYPE_IID_IZVVQURI, &vq);
    obj->dnref();
    if (rc == BRERR_NONE) return static_cast<IZVVQURI*>(vq);
  }
}

void QXClientExportTask::setProgressSource(IZVURI* uri) {
  brmutex__lock(taskMutex());
  if (progressRecord() != NULL) progressRecord()->setSource(uri);
  brmutex__unlock(taskMutex());
}

// ---- counting pass ----

int QXClientExportTask::prepareCB(const char*, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw, void* ctx) {
  return static_cast<QXClientExportTask*>(ctx)->prepareEntry(record, uri, kind, ftw);
}

int QXClientExportTask::prepareEntry(IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw) {
  if (isCanceled()) return BRFTW_STOP;
  const char* name = record_name(record);
  if (ftw->level > 0 && name != NULL && name[0] == '.') return BRFTW_SKIP_SUBTREE;
  if (kind == BRFTW_D) return ftw->level >= QXEXPORT_MAXLEVELS ? BRFTW_SKIP_SUBTREE : BRFTW_CONTINUE;
  if (notifyExportFile(uri, record, QXCLIENTTASK_NOTIFY_PREPARE)) {
    setTotalFiles(getTaskTotalFiles() + 1);
    int64_t size = record_int64(record, "size", -1);
    if (size > 0) m_bytesTotal.fetch_add(size, std::memory_order_relaxed);
  } else {
    setSkipCount(getTaskSkipCount() + 1);
  }
  return BRFTW_CONTINUE;
}

void QXClientExportTask::prepareExport(const char* valtoken) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ Task[%s] Preparing\n", getTaskID());
  setState(QXCLIENTTASK_STATE_PREPARING);
  resetCounters();
  m_bytesDone.store(0);
  m_bytesTotal.store(0);
  IZVIter* uris = sourceURIs();
  while (!isCanceled()) {
    IZVVQURI* uri = next_service_uri(uris);
    if (uri == NULL) break;
    // The count is only an estimate for the progress: the copying pass
    // walks again and reports what fails.
    const brerror_t rc = qxrpcftw__nftw(valtoken, uri, &QXClientExportTask::prepareCB, -1, 0, this);
    if (rc != BRERR_NONE)
      __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Prepare walk failed: %d (%s)\n", getTaskID(), (int)rc,
              brerror_tostring(rc));
    uri->dnref();
  }
  if (uris != NULL) uris->dnref();
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Prepare counted %d to export and %d skipped (%lld bytes)\n",
          getTaskID(), getTaskTotalFiles(), getTaskSkipCount(), (long long)m_bytesTotal.load());
}

// ---- copying pass ----

int QXClientExportTask::performCB(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw,
                                  void* ctx) {
  return static_cast<QXClientExportTask*>(ctx)->performEntry(path, record, uri, kind, ftw);
}

int QXClientExportTask::recordFailure(brerror_t rc, IZVVQURI* uri, const char* where) {
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Export Failed: %d (%s) Source '%s'\n", getTaskID(), rc,
          brerror_tostring(rc), where);
  int stop = 0;
  unsigned bits = qxexport__errorBits(rc, &stop);
  brerror_t counted = incrementErrorCount(bits, uri, rc);
  return stop || counted == BRERR_BADSTATE ? BRFTW_STOP : BRFTW_CONTINUE;
}

// Puts name, made safe, at start of the path buffer, followed by '/'.
brerror_t QXClientExportTask::appendName(int start, const char* name) {
  int len = (int)strlen(name != NULL ? name : "");
  // The whole path must stay a path the system can open: never cut.
  if (start + len + 2 > QXEXPORT_PATHMAX) return BRERR_NAMETOOLONG;
  while (start + len + 2 > m_pathSize) {
    char* grown = (char*)realloc(m_path, m_pathSize + 1024);
    if (grown == NULL) return BRERR_NOMEM;
    m_path = grown;
    m_pathSize += 1024;
  }
  brerror_t rc = safe_component(name, m_path + start, m_pathSize - start);
  if (rc != BRERR_NONE) return rc;
  m_pathLen = start + (int)strlen(m_path + start);
  return BRERR_NONE;
}

int QXClientExportTask::enterFolder(const char* path, IZVMap* record, IZVVQURI* uri, qxrpcftw_s* ftw) {
  if (ftw->level >= QXEXPORT_MAXLEVELS) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Too deep, left out: '%s'\n", getTaskID(), path);
    return recordFailure(BRERR_RANGE, uri, path) == BRFTW_STOP ? BRFTW_STOP : BRFTW_SKIP_SUBTREE;
  }
  int start = ftw->level == 0 ? m_destLen : m_levels[ftw->level - 1];
  // The top keeps the name the walk gave it (a service's root is named
  // after the service); below, the record's own name.
  const char* name = ftw->level == 0 ? path + ftw->base : record_name(record);
  brerror_t rc = appendName(start, name);
  if (rc == BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Creating Directory '%s'\n", getTaskID(), m_path);
    rc = ZVFile__createDirectory(m_path, 0);
    // An existing entry of that name counts as made: it must be a folder,
    // and (links included) one inside the destination.
    ZVFile_stat_s st;
    if (rc == BRERR_NONE && (ZVFile__stat_fixed(m_path, &st) != BRERR_NONE || !st.isdir)) rc = BRERR_EXISTS;
    if (rc == BRERR_NONE && !folder_is_under(m_path, std::string(m_path, m_destLen).c_str())) rc = BRERR_INVAL;
  }
  if (rc != BRERR_NONE) {
    m_pathLen = start;
    m_path[start] = '\0';
    return recordFailure(rc, uri, path) == BRFTW_STOP ? BRFTW_STOP : BRFTW_SKIP_SUBTREE;
  }
  // The files of this folder are received here: what a killed run left of
  // them goes first.
  qxexport__removeAbandonedTemps(m_path);
  m_path[m_pathLen++] = '/';
  m_path[m_pathLen] = '\0';
  m_levels[ftw->level] = m_pathLen;
  return BRFTW_CONTINUE;
}

int QXClientExportTask::leaveFolder(qxrpcftw_s* ftw) {
  if (ftw->level >= QXEXPORT_MAXLEVELS) return BRFTW_CONTINUE;
  m_pathLen = ftw->level == 0 ? m_destLen : m_levels[ftw->level - 1];
  m_path[m_pathLen] = '\0';
  m_levels[ftw->level] = 0;
  return BRFTW_CONTINUE;
}

int QXClientExportTask::exportFile(IZVMap* record, IZVVQURI* uri) {
  if (!notifyExportFile(uri, record, QXCLIENTTASK_NOTIFY_PERFORM)) return BRFTW_CONTINUE;
  const char* sizeText = IZVMap__getStringAtKey(record, "size");
  brmutex__lock(taskMutex());
  m_currentSize.store(sizeText != NULL ? (int64_t)brstrtoull(sizeText, NULL, 10) : 0);
  m_received.store(0);
  if (progressRecord() != NULL) progressRecord()->setSource(uri);
  brmutex__unlock(taskMutex());
  const char* name = record_name(record);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- [%d/%d] Exporting File '%s' '%s'\n", getTaskID(),
          getTaskFileIndex() + 1, getTaskTotalFiles(), m_path, name != NULL ? name : "");
  std::string dest(m_path, m_destLen);
  qxexport__args_t args = {m_token,  uri->getDeviceid(), uri->getServiceid(), m_path, NULL, cancelFlag(),
                           getTaskFlags(), &m_received, dest.c_str()};
  brerror_t rc = qxexport__perform(&args, uri->getFileid(), record);
  setFileIndex(getTaskFileIndex() + 1);
  int result = BRFTW_CONTINUE;
  if (rc == BRERR_NONE || rc == BRERR_SKIPPED) {
    if (rc == BRERR_SKIPPED) setSkipCount(getTaskSkipCount() + 1);
    resetConsecutiveErrors();
  } else {
    result = recordFailure(rc, uri, m_path);
  }
  if (sizeText != NULL) m_bytesDone.fetch_add(brstrtoll(sizeText, NULL, 0), std::memory_order_relaxed);
  brmutex__lock(taskMutex());
  m_currentSize.store(0);
  m_received.store(0);
  if (progressRecord() != NULL) progressRecord()->setSource(NULL);
  brmutex__unlock(taskMutex());
  return result;
}

int QXClientExportTask::performEntry(const char* path, IZVMap* record, IZVVQURI* uri, int kind, qxrpcftw_s* ftw) {
  bool pre = (ftw->state & BRFTW_STATE_PREVISIT) != 0;
  const char* name = record_name(record);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "WALK: %-3s %2d %s %s %-40s %d %s\n", kind == BRFTW_D ? "D" : "F", ftw->level,
          IZVMap__getStringAtKey(record, "size") ? IZVMap__getStringAtKey(record, "size") : "-", pre ? "[PRE]" : "",
          path, ftw->base, name != NULL ? name : "");
  if (isCanceled()) return BRFTW_STOP;
  if (ftw->level > 0 && name != NULL && name[0] == '.') return BRFTW_SKIP_SUBTREE;
  if (kind == BRFTW_D) return pre ? enterFolder(path, record, uri, ftw) : leaveFolder(ftw);
  return exportFile(record, uri);
}

void QXClientExportTask::exportSource(const char* valtoken, IZVVQURI* uri, int destLen) {
  m_pathLen = destLen;
  m_path[destLen] = '\0';
  memset(m_levels, 0, sizeof m_levels);
  const std::string text = ZVURI__text(uri);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Exporting Source '%s'\n", getTaskID(), text.c_str());
  m_token = valtoken;
  brerror_t rc = qxrpcftw__nftw(valtoken, uri, &QXClientExportTask::performCB, -1, BRFTW_PREVISIT, this);
  m_token = NULL;
  setFileIndex(getTaskFileIndex() + 1);
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "    Task[%s] -- Export Failed: %d (%s) Source '%s'\n", getTaskID(), rc,
            brerror_tostring(rc), text.c_str());
    brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_GENERIC, uri));  // a run of errors is logged there
  } else {
    resetConsecutiveErrors();
  }
}

// The destination's local path into the path buffer, ending in '/'; its
// length, or -1 without a local destination.
static int dest_path(IZVURI* dest, char** buf, int* size) {
  IZVURL* url = NULL;
  if (dest == NULL || dest->getifc(ZVTYPE_IID_IZVURL, (void**)&url) != BRERR_NONE) return -1;
  const char* p = url->getPath() != NULL ? url->getPath() : "";
  int len = (int)strlen(p);
  *size = len <= 1024 ? 1024 : (len + 2047) / 1024 * 1024;
  *buf = (char*)malloc(*size);
  if (*buf == NULL) {
    url->dnref();
    return -1;
  }
  memcpy(*buf, p, len + 1);
  if (len == 0 || (*buf)[len - 1] != '/') (*buf)[len++] = '/';
  (*buf)[len] = '\0';
  url->dnref();
  return len;
}

void QXClientExportTask::performExport(const char* valtoken) {
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "+++ Task[%s] Starting\n", getTaskID());
  setState(QXCLIENTTASK_STATE_RUNNING);
  IZVURI* dest = NULL;
  brerror__discard(getTaskDestination(&dest));  // none leaves dest NULL, which dest_path refuses
  free(m_path);
  m_path = NULL;
  m_destLen = dest_path(dest, &m_path, &m_pathSize);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- Putting Files In Directory: (%d) '%s'\n", getTaskID(),
          m_pathSize, m_path != NULL ? m_path : "");
  brmutex__lock(taskMutex());
  if (progressRecord() != NULL) progressRecord()->setDestination(dest);
  brmutex__unlock(taskMutex());
  IZVIter* uris = sourceURIs();
  while (!isCanceled()) {
    IZVVQURI* uri = next_service_uri(uris);
    if (uri == NULL) break;
    setProgressSource(uri);
    if (m_destLen >= 0) {
      exportSource(valtoken, uri, m_destLen);
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_INFO, "    Task[%s] -- No Destination to Export Source '%s'\n", getTaskID(),
              ZVURI__text(uri).c_str());
      brerror__discard(incrementErrorCount(QXCLIENTTASK_ERROR_GENERIC, uri));  // a run of errors is logged there
    }
    uri->dnref();
  }
  if (uris != NULL) uris->dnref();
  brmutex__lock(taskMutex());
  if (progressRecord() != NULL) {
    progressRecord()->setSource(NULL);
    progressRecord()->setDestination(NULL);
  }
  brmutex__unlock(taskMutex());
  if (dest != NULL) dest->dnref();
  free(m_path);
  m_path = NULL;
  m_pathSize = m_pathLen = 0;
  m_destLen = 0;
  // A cancel before or during the run is a cancelled export, not a finished one.
  if (getTaskState() == QXCLIENTTASK_STATE_RUNNING && !isCanceled()) {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Finished\n", getTaskID());
    setState(QXCLIENTTASK_STATE_FINISHED);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "--- Task[%s] Canceled\n", getTaskID());
    setState(QXCLIENTTASK_STATE_CANCELED);
  }
}
