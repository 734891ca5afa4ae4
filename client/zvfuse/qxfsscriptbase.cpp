#include "qxfsscriptbase.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "brlog.h"
#include "zvcmdparser.h"
#include "zvmap.h"
#include "zvurl.h"

namespace {

const char kDom[] = "VQFS";
const unsigned kSpathSize = 1024;

// A request of any length goes to the parser in one piece; the copy is
// needed because the parser trims and unescapes text in place.
ZVMap* parse_request(const char* request) {
  ZVMap* doc = new ZVMap(NULL, 4096, 4096, NULL);
  // The operation is the root's first child: without the order it is lost.
  BRASSERT(doc->setFlags(ZVMAP_FLAG_ORDERED) == BRERR_NONE);
  std::string copy(request != NULL ? request : "");
  ZVCommandParserCore parser;
  brerror_t err = parser.initParser(NULL, doc, NULL, NULL);
  unsigned len = (unsigned)copy.size();
  if (err == BRERR_NONE && len > 0) {
    // Malformed input keeps what was read: the caller answers a missing
    // operation or argument.
    brerror_t parsed = parser.parseBuffer(&copy[0], &len);
    if (parsed != BRERR_NONE) __brlog(kDom, BRLOG_SEVERITY_DEBUG, "Script request parsed in part: %d\n", (int)parsed);
  } else if (err != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Script parser not started: %d (%s)\n", (int)err, brerror_tostring(err));
  }
  brerror__discard(parser.cleanupParser());  // frees the parser's state; the map keeps what was read
  return doc;
}

// A new reference to the nested map at key, or NULL.
ZVMap* child_map(ZVMap* map, const char* key) {
  if (map == NULL) return NULL;
  ZVMap* child = NULL;
  return map->getAtKey(key, ZVTYPE_IID_ZVMAP, (void**)&child) == BRERR_NONE ? child : NULL;
}

// The first key of map in document order, or "" (borrowed from the map).
const char* first_key(ZVMap* map) {
  IZVIter* keys = NULL;
  if (map == NULL || map->iterateKeys(&keys) != BRERR_NONE || keys == NULL) return "";
  zvtype_t kt = ZVTYPE_STRING;
  void* key = NULL;
  const char* name = keys->getNext(&kt, &key) == BRERR_NONE && key != NULL ? (const char*)key : "";
  keys->dnref();
  return name;
}

const char* arg(ZVMap* args, const char* name) { return args != NULL ? args->getStringAtKey(name) : NULL; }

// "spath" reaches the operation percent-decoded ('+' is a space too); a
// path with a broken escape keeps what decoded before it.
const char* decoded_spath(ZVMap* args, char* buf) {
  const char* raw = arg(args, "spath");
  if (raw == NULL) return NULL;
  buf[0] = '\0';
  ZVURL__decodePath(raw, buf, (int)kSpathSize, NULL);
  return buf;
}

int set_config(QXFSScriptBase* host, ZVMap* args) {
  const char* key = first_key(args);
  if (key[0] == '\0') return 0;
  return host->qxfsSetConfig(key, args->getStringAtKey(key));
}

int dispatch(QXFSScriptBase* host, const char* op, ZVMap* args, char* out, unsigned outSize) {
  char spath[kSpathSize];
  if (strcmp(op, "qxfsGetLoginInfo") == 0) return host->qxfsGetLoginInfo(out, outSize);
  if (strcmp(op, "qxfsSetLoginInfo") == 0) return host->qxfsSetLoginInfo(arg(args, "valtoken"), arg(args, "flags"));
  if (strcmp(op, "qxfsSyncPath") == 0)
    return host->qxfsSyncPath(decoded_spath(args, spath), arg(args, "durl"), arg(args, "flags"));
  if (strcmp(op, "qxfsUnsyncPath") == 0) return host->qxfsUnsyncPath(decoded_spath(args, spath), arg(args, "joinWait"));
  if (strcmp(op, "qxfsGetSyncPaths") == 0) return host->qxfsGetSyncPaths(out, outSize);
  if (strcmp(op, "qxfsGetSyncEvents") == 0) return host->qxfsGetSyncEvents(out, outSize);
  if (strcmp(op, "qxfsBrowseForFolder") == 0) return host->qxfsBrowseForFolder(arg(args, "flags"), out, outSize);
  if (strcmp(op, "qxfsGetConfig") == 0) return host->qxfsGetConfig(arg(args, "configKey"), out, outSize);
  if (strcmp(op, "qxfsSetConfig") == 0) return set_config(host, args);
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "    qxfsHostCall('%s') -- UNSUPPORTED METHOD\n", op);
  return BRERR_UNSUPPORTED;
}

// An answer such as the login information may carry the token itself.
const char* shown_output(const char* out, unsigned outSize) {
  if (out == NULL || outSize == 0) return "";
  std::string lower(out);
  for (char& c : lower) c = (char)tolower((unsigned char)c);
  for (const char* word : {"token", "password", "secret"})
    if (lower.find(word) != std::string::npos) return "*****";
  return out;
}

}  // namespace

void qxfsscriptbase__maskRequest(const char* request, char* out, unsigned outSize) {
  if (out == NULL || outSize == 0) return;
  std::string text(request != NULL ? request : "");
  std::string masked;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string::npos) break;
    const size_t gt = text.find('>', lt);
    if (gt == std::string::npos) break;
    masked.append(text, pos, gt + 1 - pos);
    pos = gt + 1;
    std::string name = text.substr(lt + 1, gt - lt - 1);
    name = name.substr(0, name.find_first_of(" \t\r\n/"));
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos) name = name.substr(colon + 1);
    if (text[lt + 1] == '/' || text[gt - 1] == '/' || !brlog__isSecretName(name.c_str())) continue;
    // An unterminated secret hides everything after it.
    const size_t end = std::min(text.find('<', pos), text.size());
    if (end == pos) continue;
    masked += "*****";
    pos = end;
  }
  masked.append(text, pos, std::string::npos);
  snprintf(out, outSize, "%s", masked.c_str());
}

int QXFSScriptBase::qxfsHostCall(const char* request, char* out, unsigned outSize) {
  if (brlog__wanted(BRLOG_SEVERITY_DEBUG)) {
    std::string shown(request != NULL ? strlen(request) + 64 : 64, '\0');
    qxfsscriptbase__maskRequest(request, &shown[0], (unsigned)shown.size());
    __brlog(kDom, BRLOG_SEVERITY_DEBUG, "--> qxfsHostCall() '%s'\n", shown.c_str());
  }
  if (out != NULL && outSize > 0) out[0] = '\0';
  ZVMap* doc = parse_request(request);
  ZVMap* root = child_map(doc, "qxfsHostCall");
  const char* op = first_key(root);
  int result = 0;
  if (op[0] != '\0') {
    ZVMap* args = child_map(root, op);
    result = dispatch(this, op, args, out, outSize);
    if (args != NULL) args->dnref();
  }
  if (root != NULL) root->dnref();
  doc->dnref();
  if (result < 0 && out != NULL && outSize > 0)
    snprintf(out, outSize, "{  \"errno\": \"%d\",  \"errstr\": \"%s\"}", result, brerror_tostring(result));
  __brlog(kDom, result < 0 ? BRLOG_SEVERITY_WARNING : BRLOG_SEVERITY_DEBUG, "<-- qxfsHostCall(): %d (%s) '%s'\n",
          result, brerror_tostring(result), shown_output(out, outSize));
  return result;
}
