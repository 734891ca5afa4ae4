/*
 * Supplies the common behaviour of a virtual file tree: path lookup, the fields a file exposes for
 * RPC serialization, and base classes that store simple values and refuse what they can't do. Path
 * lookup descends one name at a time through getNamedChild, which in the base file scans what
 * iterateChildren yields, so a file class that supplies an iterator gets name lookup with it.
 * Serialization works by field index: the base file forwards to the ZVVFS2__ functions, which call
 * back into its getters, resources and properties. Objects are reference counted, so a file or
 * resource handed out through an out parameter carries a reference that the receiver must drop,
 * while strings from getters such as getID stay owned by the object.
 */
#include "zvvfs2.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "brlog.h"
#include "zvfile.h"

// Indexed by resource type, so the order must follow the enum. IZVVFSResourceType__forName
// compares against each slot up to ZVVFS2_RES_COUNT, so raising the count without adding a name
// here would leave a NULL for strcmp to read.
const char* const IZVVFSResourceTypeNames[ZVVFS2_RES_COUNT] = {"primary", "tn", "pv", "hd", "st", "ts"};

ZVStrStatic kZVEventDomainVFSFileCreated("vfs.file.created");
ZVStrStatic kZVEventDomainVFSFileUpdated("vfs.file.updated");
ZVStrStatic kZVEventDomainVFSFileDeleted("vfs.file.deleted");
ZVStrStatic kZVEventDomainVFSResourceCreated("vfs.resource.created");
ZVStrStatic kZVEventDomainVFSResourceUpdated("vfs.resource.updated");
ZVStrStatic kZVEventDomainVFSResourceDeleted("vfs.resource.deleted");

static const char* kBaseDomain = "VFSBASE";
static const char* kFileDomain = "VFSBFILE";
static const char* kResDomain = "BASEREZ";

static char* copy_text(const char* text) { return text != NULL ? strdup(text) : NULL; }

// The copy is made before the old text is freed, so passing the field's own current value is fine.
// A NULL text clears the field.
static void replace_text(char** field, const char* text) {
  char* copy = copy_text(text);
  free(*field);
  *field = copy;
}

static void log_unknown_ifc(const char* domain, zvtype_t iid) {
  __brlog(domain, BRLOG_SEVERITY_WARNING, "*** Asked for interface 0x%x that we don't support!\n", iid);
}

// ---- free functions ----------------------------------------------------------------

const char* IZVVFSResourceType__name(int type) {
  return type >= 0 && type < ZVVFS2_RES_COUNT ? IZVVFSResourceTypeNames[type] : NULL;
}

// Inverse of IZVVFSResourceType__name, with case-sensitive matching. A missing or empty name
// selects the primary resource, while an unknown one gives -1, which must not be used as an index.
int IZVVFSResourceType__forName(const char* name) {
  if (name == NULL || name[0] == '\0') return ZVVFS2_RES_PRIMARY;
  for (int i = 0; i < ZVVFS2_RES_COUNT; i++) {
    if (strcmp(name, IZVVFSResourceTypeNames[i]) == 0) return i;
  }
  return -1;
}

// Returns 0 both when there is no primary resource and when that resource has size 0, so callers
// can't tell the two apart.
int64_t IZVVFSFile__getPrimaryResourceSize(IZVVFSFile* file) {
  IZVVFSResource* res = NULL;
  if (file == NULL || file->getResource(ZVVFS2_RES_PRIMARY, &res) != BRERR_NONE) return 0;
  // Read the size while the reference from getResource is still held; res must not be used after
  // dnref.
  int64_t size = res->getResourceSize();
  res->dnref();
  return size;
}

// Skips entries whose value is NULL, so success means *out holds a file. The caller owns that
// reference. Errors from getNext, including the BRERR_RANGE that getNamedChild takes as the end of
// the list, pass through and leave *out untouched.
brerror_t IZVVFSFile__nextChild(IZVIter* it, IZVVFSFile** out) {
  for (;;) {
    zvtype_t type = ZVTYPE_IID_IZVVFSFILE;
    void* value = NULL;
    brerror_t err = it->getNext(&type, &value);
    if (err != BRERR_NONE) return err;
    if (value != NULL) {
      *out = static_cast<IZVVFSFile*>(value);
      return BRERR_NONE;
    }
  }
}

// A field's position here is the index passed to the getSerializableField functions, so this table
// and the FIELD_ enum must change together. The NULL name marks the end.
static const ZVRPCSerializableField_s kFileFields[] = {
    {"fileid", ZVTYPE_STRING},     {"type", ZVTYPE_STRING},       {"name", ZVTYPE_STRING},
    {"parentid", ZVTYPE_STRING},   {"mimetype", ZVTYPE_STRING},   {"size", ZVTYPE_STRING},
    {"ctime", ZVTYPE_STRING},      {"mtime", ZVTYPE_STRING},      {"origtime", ZVTYPE_STRING},
    {"xcstamp", ZVTYPE_STRING},    {"tnstamp", ZVTYPE_STRING},    {"mdstamp", ZVTYPE_STRING},
    {"streamtype", ZVTYPE_STRING}, {"thumbnail", ZVTYPE_STRING},  {"preview", ZVTYPE_STRING},
    {"stream", ZVTYPE_STRING},     {"livestream", ZVTYPE_STRING}, {"flvstream", ZVTYPE_STRING},
    {"properties", ZVTYPE_IID_IZVMAP}, {"metaver", ZVTYPE_STRING}, {"filename", ZVTYPE_STRING},
    {"mediatype", ZVTYPE_STRING},  {NULL, 0},
};

// Each value is the row number in kFileFields: for example, FIELD_PROPERTIES is 18 and
// "properties" is row 18 counting from 0. Inserting a name in just one of the two lists would make
// later fields return each other's values.
enum {
  FIELD_FILEID, FIELD_TYPE, FIELD_NAME, FIELD_PARENTID, FIELD_MIMETYPE, FIELD_SIZE, FIELD_CTIME, FIELD_MTIME,
  FIELD_ORIGTIME, FIELD_XCSTAMP, FIELD_TNSTAMP, FIELD_MDSTAMP, FIELD_STREAMTYPE, FIELD_THUMBNAIL, FIELD_PREVIEW,
  FIELD_STREAM, FIELD_LIVESTREAM, FIELD_FLVSTREAM, FIELD_PROPERTIES, FIELD_METAVER, FIELD_FILENAME,
  FIELD_MEDIATYPE,
};

const ZVRPCSerializableField_s* ZVVFS2__getSerializableFields(IZVRPCPath*) { return kFileFields; }

// The int result is either what the string helper returns or BRERR_NOENT for a NULL text, which
// means the field is absent rather than empty.
static int text_or_none(char* buf, unsigned size, const char* text) {
  return text != NULL ? ZVRPCSerialize__stringHelper(buf, size, text, -1) : BRERR_NOENT;
}

// A file without properties and a map without the key both come out as BRERR_NOENT, so the reason
// getProperties failed is not passed on.
static int property_field(IZVVFSFile* file, const char* key, char* buf, unsigned size) {
  IZVMap* props = NULL;
  if (file->getProperties(&props) != BRERR_NONE || props == NULL) return BRERR_NOENT;
  // The text is written into buf before the map is released, because the string may live inside
  // the map.
  int n = text_or_none(buf, size, IZVMap__getStringAtKey(props, key));
  props->dnref();
  return n;
}

// Picks the MIME type from the first resource that exists, in the order of kOrder, and falls back
// to the "mime" property and then the file name only when none of the three exists.
static int mime_field(IZVVFSFile* file, char* buf, unsigned size) {
  static const IZVVFSResourceType_e kOrder[] = {ZVVFS2_RES_PRIMARY, ZVVFS2_RES_ST, ZVVFS2_RES_PV};
  for (IZVVFSResourceType_e type : kOrder) {
    IZVVFSResource* res = NULL;
    if (file->getResource(type, &res) != BRERR_NONE) continue;
    const char* mime = res->getResourceMimeType();
    int n = BRERR_NOENT;
    // An existing resource settles the answer even if it has no MIME type of its own: the file
    // name is tried next, except for folders, and later resources are not looked at. With a
    // primary lacking a type and an ST resource having one, the result still comes from the file
    // name.
    if (mime != NULL && mime[0] != '\0') {
      n = ZVRPCSerialize__stringHelper(buf, size, mime, -1);
    } else if (file->getFileType() != ZVVFS2_FOLDER) {
      n = text_or_none(buf, size, ZVFile__mimeForFileName(file->getFileName()));
    }
    // mime belongs to the resource, so the reference is held until the helper has used it.
    res->dnref();
    return n;
  }
  int n = property_field(file, "mime", buf, size);
  // Only BRERR_NOENT leads on to the file name; a helper result, including another error, is
  // returned as it is.
  if (n != BRERR_NOENT) return n;
  return text_or_none(buf, size, ZVFile__mimeForFileName(file->getFileName()));
}

// Yields a reference to the rendition, not its content: the file ID, a slash and the type name, so
// ID "42" with type name "tn" gives "42/tn".
static int rendition_field(IZVVFSFile* file, IZVVFSResourceType_e type, char* buf, unsigned size) {
  // With a NULL out pointer getResource just tests for existence, so there is no reference to
  // release here.
  if (file->getResource(type, NULL) != BRERR_NONE) return BRERR_NOENT;
  const char* id = file->getID();
  return ZVRPCSerialize__sprintfHelper(buf, size, "%s/%s", id != NULL ? id : "", IZVVFSResourceTypeNames[type]);
}

// Text side of the field access. FIELD_NAME and FIELD_FILENAME share one source, and the stamp
// fields come from the property map under their own names.
int ZVVFS2__getSerializableFieldStr(IZVVFSFile* file, int index, char* buf, unsigned size) {
  switch (index) {
    case FIELD_FILEID: return text_or_none(buf, size, file->getID());
    case FIELD_TYPE: return ZVRPCSerialize__intHelper(buf, size, file->getFileType());
    case FIELD_NAME:
    case FIELD_FILENAME: return text_or_none(buf, size, file->getFileName());
    case FIELD_PARENTID: return text_or_none(buf, size, file->getParentID());
    case FIELD_MIMETYPE: return mime_field(file, buf, size);
    case FIELD_SIZE: return ZVRPCSerialize__int64Helper(buf, size, IZVVFSFile__getPrimaryResourceSize(file));
    case FIELD_CTIME: return ZVRPCSerialize__int64Helper(buf, size, file->getFileCreationTime());
    case FIELD_MTIME: return ZVRPCSerialize__int64Helper(buf, size, file->getFileModifiedTime());
    case FIELD_ORIGTIME: return ZVRPCSerialize__int64Helper(buf, size, file->getFileOrigTime());
    case FIELD_XCSTAMP: return property_field(file, "xcstamp", buf, size);
    case FIELD_TNSTAMP: return property_field(file, "tnstamp", buf, size);
    case FIELD_MDSTAMP: return property_field(file, "mdstamp", buf, size);
    case FIELD_STREAMTYPE: return ZVRPCSerialize__stringHelper(buf, size, "full", -1);
    case FIELD_THUMBNAIL: return rendition_field(file, ZVVFS2_RES_TN, buf, size);
    case FIELD_PREVIEW: return rendition_field(file, ZVVFS2_RES_PV, buf, size);
    case FIELD_STREAM: return rendition_field(file, ZVVFS2_RES_ST, buf, size);
    case FIELD_METAVER: return ZVRPCSerialize__int64Helper(buf, size, file->getMetaVersion());
    case FIELD_MEDIATYPE: return text_or_none(buf, size, file->getFileClass());
    // Covers the livestream and flvstream fields, which have no text value, as well as indexes
    // outside the table. FIELD_PROPERTIES also lands here because it is an object, served by
    // ZVVFS2__getSerializableFieldObj.
    default: return BRERR_NOENT;
  }
}

// Object side of the field access, where only the property map qualifies. Either out pointer may
// be NULL; on an error neither is written.
brerror_t ZVVFS2__getSerializableFieldObj(IZVVFSFile* file, int index, zvtype_t* type, void** value) {
  if (index != FIELD_PROPERTIES) return BRERR_NOENT;
  IZVMap* props = NULL;
  brerror_t err = file->getProperties(&props);
  if (err != BRERR_NONE) return err;
  if (type != NULL) *type = ZVTYPE_IID_IZVMAP;
  if (value != NULL) {
    *value = props;
  } else if (props != NULL) {
    // Nobody takes the map when value is NULL, so its reference is dropped here; otherwise it
    // passes to the caller.
    props->dnref();
  }
  return err;
}

// ---- path lookup ------------------------------------------------------------------

static const char* skip_separators(const char* p) {
  for (;;) {
    while (*p == '/') p++;
    // Drops "./" parts along with repeated slashes, so ".//./a" becomes "a". A final "." without a
    // slash is left for ZVVFS2__lookupPath to recognise.
    if (p[0] == '.' && p[1] == '/') {
      p += 2;
      continue;
    }
    return p;
  }
}

// Moves *cur to its child of the name in [p, end); the lookup's result.
BR_MUST_CHECK static brerror_t step_into(IZVVFSFile** cur, const char* p, const char* end) {
  size_t len = (size_t)(end - p);
  char small[512];
  // getNamedChild needs a terminated string, but the component ends at a slash inside the caller's
  // path. Names up to 511 bytes fit the stack buffer with their terminator; from 512 bytes on, the
  // heap is used.
  char* name = len < sizeof(small) ? small : (char*)malloc(len + 1);
  if (name == NULL) return BRERR_NOMEM;
  memcpy(name, p, len);
  name[len] = '\0';
  IZVVFSFile* next = NULL;
  brerror_t err = (*cur)->getNamedChild(name, &next);
  // Freed before the error test so that both outcomes release a heap copy.
  if (name != small) free(name);
  // On failure *cur still holds the old file and its reference, which the caller goes on to
  // release. On success that reference is dropped and the child's takes its place.
  if (err != BRERR_NONE) return err;
  (*cur)->dnref();
  *cur = next;
  return BRERR_NONE;
}

// Resolves path from start, or from the file with ID "0" when start is NULL. For "/a/./b" it steps
// into "a", skips "./", and then asks "a" for its child "b". An empty or NULL path yields the
// starting file itself. A leading slash is just skipped, so it does not restart at the root.
brerror_t ZVVFS2__lookupPath(IZVVFS2* vfs, IZVVFSFile* start, const char* path, IZVVFSFile** out) {
  IZVVFSFile* cur = start;
  if (cur != NULL) {
    // The loop owns one reference to cur whichever way it was obtained, which is what lets the
    // single dnref at the end serve all exits.
    cur->upref();
  } else if (vfs == NULL || vfs->getFileByID("0", &cur) != BRERR_NONE || cur == NULL) {
    return BRERR_NOENT;
  }
  const char* p = path != NULL ? path : "";
  brerror_t err = BRERR_NONE;
  for (;;) {
    p = skip_separators(p);
    // Reached for an empty path, a trailing slash or a final ".", so "a/" and "a/." both resolve
    // to "a".
    if (p[0] == '\0' || (p[0] == '.' && p[1] == '\0')) {
      if (out != NULL) {
        // The result needs a reference of its own, since the one held by the loop is released
        // below.
        cur->upref();
        *out = cur;
      }
      break;
    }
    // Parent steps are refused instead of resolved, so a lookup doesn't climb above its starting
    // file by way of "..".
    if (p[0] == '.' && p[1] == '.') {
      err = BRERR_INVAL;
      break;
    }
    const char* slash = strchr(p, '/');
    if (slash == NULL) {
      // The last name is already terminated by the path itself, so no copy is needed. The child's
      // reference goes straight to the caller, and a NULL out makes this an existence test in the
      // base implementation.
      err = cur->getNamedChild(p, out);
      break;
    }
    err = step_into(&cur, p, slash);
    if (err != BRERR_NONE) break;
    p = slash + 1;
  }
  cur->dnref();
  return err;
}

// ---- ZVVFSBase ----------------------------------------------------------------------

ZVVFSBase::ZVVFSBase(const char* id, const char* type, const char* name, unsigned flags)
    : id_(copy_text(id)), type_(copy_text(type)), name_(copy_text(name)), flags_(flags) {}

ZVVFSBase::~ZVVFSBase() {
  free(id_);
  free(type_);
  free(name_);
}

// The cast to the interface type comes before the conversion to void*, so the receiver must cast
// back to exactly that type. No reference is added.
void* ZVVFSBase::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVVFS2) return static_cast<IZVVFS2*>(this);
  log_unknown_ifc(kBaseDomain, iid);
  return NULL;
}

const char* ZVVFSBase::getVFSID() { return id_; }
const char* ZVVFSBase::getVFSType() { return type_; }
const char* ZVVFSBase::getVFSName() { return name_; }
unsigned ZVVFSBase::getVFSFlags() { return flags_; }

// Logs the refused call and hands back the given error, so each stub can log and return in one
// statement.
BR_MUST_CHECK static brerror_t base_refuse(brlog_severity_e severity, const char* op, brerror_t err) {
  __brlog(kBaseDomain, severity, "Base class doesn't implement '%s'\n", op);
  return err;
}

brerror_t ZVVFSBase::getVFSProperties(IZVMap**) {
  return base_refuse(BRLOG_SEVERITY_WARNING, "brerror_t ZVVFSBase::getVFSProperties(IZVMap**)", BRERR_NOTIMPL);
}

// Callers get BRERR_READONLY here but BRERR_NOTIMPL from the copyFile and createFile defaults.
brerror_t ZVVFSBase::moveFile(IZVVFSFile*, IZVVFSFile*, const char*, IZVVFSFile**) {
  return base_refuse(BRLOG_SEVERITY_DEBUG,
                     "brerror_t ZVVFSBase::moveFile(IZVVFSFile*, IZVVFSFile*, const char*, IZVVFSFile**)",
                     BRERR_READONLY);
}

brerror_t ZVVFSBase::copyFile(IZVVFSFile*, IZVVFSFile*, const char*, int, IZVVFSFile**) {
  return base_refuse(BRLOG_SEVERITY_DEBUG,
                     "brerror_t ZVVFSBase::copyFile(IZVVFSFile*, IZVVFSFile*, const char*, int, IZVVFSFile**)",
                     BRERR_NOTIMPL);
}

brerror_t ZVVFSBase::searchFiles(IZVIter**, unsigned, const char*, const char*, int, int) {
  return base_refuse(BRLOG_SEVERITY_WARNING,
                     "brerror_t ZVVFSBase::searchFiles(IZVIter**, unsigned, const char*, const char*, int, int)",
                     BRERR_NOTIMPL);
}

brerror_t ZVVFSBase::createFile(IZVVFSFile*, const char*, IZVVFSFileType_e, IZVMap*, IZVVFSFile**) {
  return base_refuse(
      BRLOG_SEVERITY_WARNING,
      "brerror_t ZVVFSBase::createFile(IZVVFSFile*, const char*, IZVVFSFileType_e, IZVMap*, IZVVFSFile**)",
      BRERR_NOTIMPL);
}

brerror_t ZVVFSBase::setVFSName(const char* name) {
  replace_text(&name_, name);
  return BRERR_NONE;
}

void ZVVFSBase::notifyVFSShutdown() {}

brerror_t ZVVFSBase::statFS(ZVVFS2StatFS*) { return BRERR_NOTIMPL; }

// Returns the version itself, not an error code, so an unsupported version shows up as 0.
int64_t ZVVFSBase::getMetaVersion() {
  __brlog(kBaseDomain, BRLOG_SEVERITY_DEBUG, "VFSBase doesn't implement '%s'\n",
          "int64_t ZVVFSBase::getMetaVersion()");
  return 0;
}

// ---- ZVVFSBaseFile ------------------------------------------------------------------

ZVVFSBaseFile::ZVVFSBaseFile(const char* id, const char* parentid, const char* name, IZVVFSFileType_e type)
    : id_(copy_text(id)),
      parentid_(copy_text(parentid)),
      name_(copy_text(name)),
      type_(type),
      class_(NULL),
      origtime_(0),
      mtime_(0),
      ctime_(0),
      res_{NULL, NULL, NULL, NULL, NULL, NULL} {}

// Gives back the references that setResourceSlot took; a resource still held elsewhere outlives
// the file.
ZVVFSBaseFile::~ZVVFSBaseFile() {
  for (IZVVFSResource*& r : res_) {
    if (r != NULL) r->dnref();
    r = NULL;
  }
  free(id_);
  free(parentid_);
  free(name_);
  free(class_);
}

// One object offers two interfaces, whose subobjects can sit at different addresses. The
// static_cast picks the right one before the type is lost in void*.
void* ZVVFSBaseFile::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVVFSFILE) return static_cast<IZVVFSFile*>(this);
  if (iid == ZVTYPE_IID_IZVRPCSERIALIZABLE) return static_cast<IZVRPCSerializable*>(this);
  log_unknown_ifc(kFileDomain, iid);
  return NULL;
}

// The slot takes its own reference and the caller keeps theirs. NULL empties the slot, and an
// out-of-range type is ignored.
void ZVVFSBaseFile::setResourceSlot(int type, IZVVFSResource* res) {
  if (type < 0 || type >= ZVVFS2_RES_COUNT) return;
  // Must precede the release of the old entry: if the same resource is set again and the slot
  // holds its last reference, releasing first would destroy it.
  if (res != NULL) res->upref();
  if (res_[type] != NULL) res_[type]->dnref();
  res_[type] = res;
}

// Returns a borrowed pointer, valid while the slot keeps it. getResource is the form that adds a
// reference.
IZVVFSResource* ZVVFSBaseFile::resourceSlot(int type) const {
  return type >= 0 && type < ZVVFS2_RES_COUNT ? res_[type] : NULL;
}

void ZVVFSBaseFile::setFileClass(const char* cls) { replace_text(&class_, cls); }

void ZVVFSBaseFile::setTimes(int64_t orig, int64_t modified, int64_t created) {
  origtime_ = orig;
  mtime_ = modified;
  ctime_ = created;
}

const char* ZVVFSBaseFile::getID() { return id_; }
const char* ZVVFSBaseFile::getParentID() { return parentid_; }
const char* ZVVFSBaseFile::getFileName() { return name_; }
IZVVFSFileType_e ZVVFSBaseFile::getFileType() { return type_; }
const char* ZVVFSBaseFile::getFileClass() { return class_; }
int64_t ZVVFSBaseFile::getFileOrigTime() { return origtime_; }
int64_t ZVVFSBaseFile::getFileModifiedTime() { return mtime_; }
int64_t ZVVFSBaseFile::getFileCreationTime() { return ctime_; }

BR_MUST_CHECK static brerror_t file_refuse(brlog_severity_e severity, const char* op, brerror_t err) {
  __brlog(kFileDomain, severity, "VFSBaseFile doesn't implement '%s'\n", op);
  return err;
}

brerror_t ZVVFSBaseFile::getProperties(IZVMap**) {
  return file_refuse(BRLOG_SEVERITY_WARNING, "brerror_t ZVVFSBaseFile::getProperties(IZVMap**)", BRERR_NOTIMPL);
}

// An empty slot answers BRERR_NOENT, which mime_field takes as a cue to try the next type. A NULL
// out checks for existence without touching the count.
brerror_t ZVVFSBaseFile::getResource(IZVVFSResourceType_e type, IZVVFSResource** out) {
  IZVVFSResource* res = resourceSlot(type);
  if (res == NULL) return BRERR_NOENT;
  if (out != NULL) {
    res->upref();
    *out = res;
  }
  return BRERR_NONE;
}

// Linear search that ignores case and returns the first match, so when two children differ only in
// case, iteration order decides. A NULL name matches nothing.
brerror_t ZVVFSBaseFile::getNamedChild(const char* name, IZVVFSFile** out) {
  IZVIter* it = NULL;
  brerror_t err = iterateChildren(&it, 0, NULL, NULL, 0, -1);
  if (err != BRERR_NONE) return err;
  if (it == NULL) return BRERR_NOENT;
  IZVVFSFile* child = NULL;
  while ((err = IZVVFSFile__nextChild(it, &child)) == BRERR_NONE) {
    const char* cname = child->getFileName();
    if (name != NULL && cname != NULL && strcasecmp(cname, name) == 0) {
      // The reference from the iterator is passed on to the caller, or dropped if only existence
      // was asked for. Children that don't match are released as the loop goes.
      if (out != NULL) {
        *out = child;
      } else {
        child->dnref();
      }
      break;
    }
    child->dnref();
  }
  it->dnref();
  // Running off the end of the list means the name wasn't found; other iterator errors are
  // reported unchanged.
  return err == BRERR_RANGE ? BRERR_NOENT : err;
}

// getNamedChild relies on this method, so a file class that overrides neither answers
// BRERR_NOTIMPL to lookups by name as well.
brerror_t ZVVFSBaseFile::iterateChildren(IZVIter**, unsigned, const char*, const char*, int, int) {
  return file_refuse(
      BRLOG_SEVERITY_WARNING,
      "brerror_t ZVVFSBaseFile::iterateChildren(IZVIter**, unsigned, const char*, const char*, int, int)",
      BRERR_NOTIMPL);
}

brerror_t ZVVFSBaseFile::searchChildren(IZVIter**, unsigned, const char*, const char*, int, int) {
  return file_refuse(
      BRLOG_SEVERITY_WARNING,
      "brerror_t ZVVFSBaseFile::searchChildren(IZVIter**, unsigned, const char*, const char*, int, int)",
      BRERR_NOTIMPL);
}

brerror_t ZVVFSBaseFile::setProperty(const char*, const char*) {
  return file_refuse(BRLOG_SEVERITY_DEBUG, "brerror_t ZVVFSBaseFile::setProperty(const char*, const char*)",
                     BRERR_READONLY);
}

brerror_t ZVVFSBaseFile::setProperty(const char* key, zvtype_t type, void* value) {
  // String values go through the two-argument overload, so both ways of setting a string end in
  // the same code.
  if (type == ZVTYPE_STRING) return setProperty(key, static_cast<const char*>(value));
  return file_refuse(BRLOG_SEVERITY_DEBUG,
                     "brerror_t ZVVFSBaseFile::setProperty(const char*, zvtype_t, void*)", BRERR_READONLY);
}

brerror_t ZVVFSBaseFile::deleteFile(int) {
  return file_refuse(BRLOG_SEVERITY_DEBUG, "brerror_t ZVVFSBaseFile::deleteFile(int)", BRERR_READONLY);
}

brerror_t ZVVFSBaseFile::removeChild(IZVVFSFile*, int) {
  return file_refuse(BRLOG_SEVERITY_DEBUG, "brerror_t ZVVFSBaseFile::removeChild(IZVVFSFile*, int)",
                     BRERR_READONLY);
}

brerror_t ZVVFSBaseFile::createChild(const char*, IZVVFSFileType_e, IZVMap*, IZVVFSFile**) {
  return file_refuse(BRLOG_SEVERITY_DEBUG,
                     "brerror_t ZVVFSBaseFile::createChild(const char*, IZVVFSFileType_e, IZVMap*, IZVVFSFile**)",
                     BRERR_READONLY);
}

brerror_t ZVVFSBaseFile::createResource(IZVVFSResourceType_e, IZVVFSResource**) {
  return file_refuse(BRLOG_SEVERITY_DEBUG,
                     "brerror_t ZVVFSBaseFile::createResource(IZVVFSResourceType_e, IZVVFSResource**)",
                     BRERR_READONLY);
}

int64_t ZVVFSBaseFile::getMetaVersion() {
  // The 0 is only there to satisfy the helper's signature, and the explicit discard is needed
  // because its result is marked BR_MUST_CHECK.
  brerror__discard(file_refuse(BRLOG_SEVERITY_DEBUG, "int64_t ZVVFSBaseFile::getMetaVersion()", 0));  // only logs
  return 0;
}

const char* ZVVFSBaseFile::getSerializablePreferedTypeName() { return "file"; }

const ZVRPCSerializableField_s* ZVVFSBaseFile::getSerializableFields(IZVRPCPath* path) {
  return ZVVFS2__getSerializableFields(path);
}

// The two overloads split the fields by kind: this one writes text into buf, the other returns an
// object. Both pass this back so that overridden getters supply the values.
int ZVVFSBaseFile::getSerializableField(int index, char* buf, unsigned size) {
  return ZVVFS2__getSerializableFieldStr(this, index, buf, size);
}

brerror_t ZVVFSBaseFile::getSerializableField(int index, zvtype_t* type, void** value) {
  return ZVVFS2__getSerializableFieldObj(this, index, type, value);
}

// ---- ZVVFSBaseResource ----------------------------------------------------------------

ZVVFSBaseResource::ZVVFSBaseResource(IZVVFSResourceType_e type, const char* mime, int64_t size, int64_t ctime,
                                     int64_t mtime)
    : type_((uint8_t)type), mime_(copy_text(mime)), size_(size), ctime_(ctime), mtime_(mtime) {}

ZVVFSBaseResource::~ZVVFSBaseResource() { free(mime_); }

void* ZVVFSBaseResource::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVVFSRESOURCE) return static_cast<IZVVFSResource*>(this);
  log_unknown_ifc(kResDomain, iid);
  return NULL;
}

IZVVFSResourceType_e ZVVFSBaseResource::getResourceType() { return (IZVVFSResourceType_e)type_; }
const char* ZVVFSBaseResource::getResourceMimeType() { return mime_; }
int64_t ZVVFSBaseResource::getResourceSize() { return size_; }
int64_t ZVVFSBaseResource::getResourceCreationTime() { return ctime_; }
int64_t ZVVFSBaseResource::getResourceModifiedTime() { return mtime_; }
// The values are fixed at construction. This setter and the ones below refuse without logging,
// unlike the stubs of the file class.
brerror_t ZVVFSBaseResource::setResourceMimeType(const char*) { return BRERR_READONLY; }
brerror_t ZVVFSBaseResource::setResourceSize(int64_t) { return BRERR_READONLY; }
brerror_t ZVVFSBaseResource::setResourceCreationTime(int64_t) { return BRERR_READONLY; }
brerror_t ZVVFSBaseResource::setResourceModifiedTime(int64_t) { return BRERR_READONLY; }
brerror_t ZVVFSBaseResource::deleteResource() { return BRERR_READONLY; }
