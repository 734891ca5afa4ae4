#include "zvvfsgeneric.h"

#include <stdio.h>
#include <stdlib.h>

#include "brlog.h"

static const char* kDomain = "VFSGEN";

enum {
  COPY_BUFFER = 128 * 1024,
  // A destination that takes nothing this many times in a row is stuck (for
  // example a content stream whose declared length is used up); without a
  // bound the copy would spin for ever.
  ZERO_WRITES_MAX = 16,
};

ZVVFSGeneric::ZVVFSGeneric() : held_(NULL) {}

ZVVFSGeneric::~ZVVFSGeneric() {
  if (held_ != NULL) held_->dnref();
}

void* ZVVFSGeneric::ifcfor(zvtype_t iid) { return iid == ZVTYPE_IID_IZVVFS ? static_cast<IZVVFS*>(this) : NULL; }

const char* ZVVFSGeneric::getVFSType() { return "UNKNOWN"; }

IZVMap* ZVVFSGeneric::getVFSProperties() { return NULL; }

// Hands a record the context form set to the caller's out-pointer, or
// releases it when the caller gave none.
static void hand_out(IZVMetadataFile* record, IZVMetadataFile** out) {
  if (record == NULL) return;
  if (out != NULL) *out = record;
  else record->dnref();
}

brerror_t ZVVFSGeneric::lookupPath(const char* context, const char* name, unsigned flags,
                                   IZVMetadataFile** parentOut, IZVMetadataFile** fileOut, char* buf,
                                   unsigned size) {
  ZVVFSContext ctx = {context, name, NULL, NULL, NULL, 0};
  brerror_t rc = lookupPath(&ctx, flags, buf, size);
  hand_out(ctx.parent, parentOut);
  hand_out(ctx.file, fileOut);
  return rc;
}

brerror_t ZVVFSGeneric::deleteObject(const char*, IZVMetadataFile*, IZVMetadataFile* file, unsigned flags) {
  return file->deleteMetadata(flags);
}

brerror_t ZVVFSGeneric::pushStream(const char* path, IZVMetadataFile* file, IZVStream* src, int64_t offset,
                                   int64_t size, unsigned flags, IZVVFSProgressTracker* tracker) {
  ZVVFSContext ctx = {path, NULL, NULL, file, NULL, 0};
  return pushStream(&ctx, src, offset, size, flags, tracker);
}

brerror_t ZVVFSGeneric::pullStream(const char* path, IZVMetadataFile* file, IZVStream* dst, int64_t offset,
                                   int64_t size, unsigned flags) {
  ZVVFSContext ctx = {path, NULL, NULL, file, NULL, 0};
  return pullStream(&ctx, dst, offset, size, flags);
}

static int transient(int rc) { return rc == BRERR_TIMEDOUT || rc == BRERR_TRYAGAIN; }

static brssize_t read_some(IZVStream* src, char* buf, brsize_t len) {
  for (;;) {
    brssize_t n = src->read(buf, len);
    if (!transient(n)) return n;
  }
}

// Writes all len bytes; 0 or the failure.
BR_MUST_CHECK static brerror_t write_all(IZVStream* dst, const char* buf, brsize_t len, int64_t* written,
                           IZVVFSProgressTracker* tracker, const char* fileid) {
  brsize_t done = 0;
  int zeros = 0;
  while (done < len) {
    brssize_t n = dst->write(buf + done, len - done);
    if (n == 0 && ++zeros >= ZERO_WRITES_MAX) return BRERR_IO;
    if (n == 0 || transient(n)) continue;
    if (n < 0) return n;
    zeros = 0;
    done += (brsize_t)n;
    *written += n;
    if (tracker != NULL) brerror__discard(tracker->recordProgressEvent(fileid, *written, -1));  // progress only
  }
  return BRERR_NONE;
}

static int cancelled(IZVVFSProgressTracker* tracker) {
  if (tracker == NULL) return 0;
  IZVVFSOpCanceller* canceller = NULL;
  if (tracker->getifc(ZVTYPE_IID_IZVVFSOPCANCELLER, (void**)&canceller) != 0) return 0;
  int yes = canceller->isCancelling();
  canceller->dnref();
  return yes;
}

struct CopyJob {
  IZVStream* src;
  IZVStream* dst;
  int64_t size;       // negative: until src ends
  int shortIsError;   // a src that ends before size fails the copy
  IZVVFSProgressTracker* tracker;
  const char* fileid;
  int logSeverity;
  int64_t written;
};

BR_MUST_CHECK static brerror_t copy_loop(CopyJob* job) {
  char* buf = (char*)malloc(COPY_BUFFER);
  if (buf == NULL) return BRERR_NOMEM;
  brerror_t result = BRERR_NONE;
  for (;;) {
    int64_t want = COPY_BUFFER;
    if (job->size >= 0 && job->size - job->written < want) want = job->size - job->written;
    if (want <= 0) break;
    brssize_t n = read_some(job->src, buf, (brsize_t)want);
    if (n == 0) {
      // The caller announced more than the source holds: the content would
      // be cut short, so the copy must not look complete.
      if (job->shortIsError && job->size > 0 && job->written < job->size) result = BRERR_EOF;
      break;
    }
    if (n < 0) {
      __brlog(kDomain, job->logSeverity, "  -- Failed reading from source: %d (%s)\n", n, brerror_tostring(n));
      result = n;
      break;
    }
    result = write_all(job->dst, buf, (brsize_t)n, &job->written, job->tracker, job->fileid);
    if (result != BRERR_NONE) {
      __brlog(kDomain, job->logSeverity, "  -- Failed writing to destination: %d (%s)\n", result,
              brerror_tostring(result));
      break;
    }
    if (cancelled(job->tracker)) {
      result = BRERR_CANCELED;
      break;
    }
  }
  free(buf);
  return result;
}

BR_MUST_CHECK static brerror_t seek_to(IZVStream* stream, int64_t offset, int severity) {
  if (offset <= 0) return BRERR_NONE;
  __brlog(kDomain, severity, "  -- Attempting to seek to %lld...\n", (long long)offset);
  broff_t at = stream->seek(offset, ZVSTREAM_SEEK_SET);
  return at < 0 ? (brerror_t)at : BRERR_NONE;
}

brerror_t ZVVFSGeneric::pushStream(ZVVFSContext* ctx, IZVStream* src, int64_t offset, int64_t size, unsigned,
                                   IZVVFSProgressTracker* tracker) {
  const char* fileid = ctx->file->getID();
  unsigned mode = offset == -1 ? (ZVSTREAM_CREATE | ZVSTREAM_TRUNCATE | ZVSTREAM_WRITE)
                               : (ZVSTREAM_CREATE | ZVSTREAM_WRITE);
  char options[40];
  if (size > 0) snprintf(options, sizeof options, "fsize=%lld", (long long)size);
  // The MIME type travels with the open; the records here take no
  // setMimeType, so it is not offered to them a second time.
  IZVStream* stream = NULL;
  brerror_t rc = ctx->file->openMetadataFileStream(ZVMETADATAFILESTREAM_PRIMARY, mode, &stream, ctx->mimeType,
                                                   size > 0 ? options : NULL, NULL);
  CopyJob job = {src, stream, size, 1, tracker, fileid, BRLOG_SEVERITY_WARNING, 0};
  if (rc == BRERR_NONE) rc = seek_to(stream, offset, BRLOG_SEVERITY_DEBUG);
  if (rc == BRERR_NONE) {
    int64_t sent = tracker == NULL ? src->sendTo(stream, size) : -1;
    if (tracker == NULL && sent >= 0) {
      job.written = sent;
      if (size > 0 && sent < size) rc = BRERR_EOF;
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "  -- SENDTO NOT USED -- PROGRESS TRACKER SPECIFIED...\n");
      rc = copy_loop(&job);
    }
  }
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "PUSH -- pushStream sent %lld of %lld @ %lld: %d (%s)\n",
          (long long)job.written, (long long)size, (long long)offset, rc, brerror_tostring(rc));
  if (stream != NULL) {
    // A content stream may only learn at close that the service refused
    // the upload; that must not be reported as a finished push.
    brerror_t closed = stream->close();
    if (rc == BRERR_NONE && closed < 0) rc = closed;
    stream->dnref();
  }
  return rc;
}

brerror_t ZVVFSGeneric::pullStream(ZVVFSContext* ctx, IZVStream* dst, int64_t offset, int64_t size, unsigned) {
  IZVStream* stream = NULL;
  brerror_t rc = openStream(ctx->file, ZVSTREAM_READ, &stream);
  if (rc != BRERR_NONE) return rc;
  rc = seek_to(stream, offset, BRLOG_SEVERITY_DEBUG + 3);
  if (rc == BRERR_NONE && stream->sendTo(dst, size) < 0) {
    __brlog(kDomain, BRLOG_SEVERITY_DEBUG + 3, "PULL -- SENDTO NOT SUPPORTED...\n");
    CopyJob job = {stream, dst, size, 0, NULL, NULL, BRLOG_SEVERITY_WARNING, 0};
    rc = copy_loop(&job);
  }
  brerror__discard(stream->close());  // only read: nothing to lose
  stream->dnref();
  return rc;
}
