/*
 * Builds the status text in one fixed buffer, first in a start-up form and later as a list of
 * services. The start-up form is written in two steps, begin and then finish, without taking the
 * lock. Adding or removing a service changes the entry list and then regenerates the whole text
 * from it under the lock, so the list is the source and the buffer its rendering. Readers take the
 * same lock and get a length or a copy of their own.
 */
#include "qxfsstatus.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "brlog.h"

char g_vqdriveInfo[QXFSSTATUS_SIZE];
brmutex_s* g_vqdriveInfoLock;
brlist_s* g_vqdriveInfoSvcs;

static const char kOpen[] = "<KestruneDrive>\n  <version>" KESTRUNE_VERSION "</version>\n";
static const char kClose[] = "</KestruneDrive>\n";

// Appends text bounded by the room left; the buffer stays terminated.
static void append(const char* text) {
  // With 16383 characters in use only the NUL still fits, so nothing is added; otherwise snprintf
  // cuts the text to the room left.
  size_t used = strlen(g_vqdriveInfo);
  if (used >= QXFSSTATUS_SIZE - 1) return;
  snprintf(g_vqdriveInfo + used, QXFSSTATUS_SIZE - used, "%s", text);
}

static void ensure_lock(void) {
  // The once flag lets the public calls come in any order and from several threads, yet create one
  // lock and one list.
  static std::once_flag once;
  std::call_once(once, [] {
    // Every status call takes both: without them there is no status file.
    g_vqdriveInfoLock = brmutex__make("qxfsstatus:drive info");
    BRASSERT(brlist__new(&g_vqdriveInfoSvcs) == BRERR_NONE);
  });
}

void qxfsstatus__begin(const char* deviceid, const char* serviceid, int tokenSignIn, int justshares) {
  ensure_lock();
  char line[600];
  snprintf(g_vqdriveInfo, sizeof g_vqdriveInfo, "%s", kOpen);
  // The order decides: both ids win over the sign-in kind, and a device id alone counts only with
  // a token sign-in, otherwise justshares is looked at next.
  if (deviceid != NULL && serviceid != NULL) {
    snprintf(line, sizeof line, "  <deviceid>%s</deviceid>\n  <serviceid>%s</serviceid>\n", deviceid, serviceid);
  } else if (tokenSignIn && deviceid != NULL) {
    snprintf(line, sizeof line, "  <deviceid>%s</deviceid>\n", deviceid);
  } else if (justshares) {
    snprintf(line, sizeof line, "  <shared>1</shared>\n");
  } else {
    snprintf(line, sizeof line, "  <multiservice></multiservice>\n");
  }
  append(line);
}

void qxfsstatus__finish(void) {
  append(kClose);
  g_vqdriveInfo[QXFSSTATUS_SIZE - 1] = 0;
}

// Lock held.
static void rebuild(void) {
  // Starting again from the opening lines drops whatever was there, including the start-up form.
  snprintf(g_vqdriveInfo, sizeof g_vqdriveInfo, "%s  <multiservice>\n", kOpen);
  for (brlist__node_s* n = g_vqdriveInfoSvcs->first; n != NULL; n = n->next) append((const char*)n->data);
  append("  </multiservice>\n");
  append(kClose);
}

brerror_t qxfsstatus__addService(const char* deviceid, const char* serviceid, const char* name) {
  ensure_lock();
  char entry[256];
  snprintf(entry, sizeof entry,
           "  <service>\n    <deviceid>%s</deviceid>\n    <serviceid>%s</serviceid>\n    <name>%s</name>\n  "
           "</service>\n",
           deviceid, serviceid, name);
  char* copy = strdup(entry);
  if (copy == NULL) return BRERR_NOMEM;
  brmutex__lock(g_vqdriveInfoLock);
  // On success the list owns the copy, which is freed by a removal or a reset; on failure it is
  // still ours and is freed below.
  brerror_t err = brlist__append(g_vqdriveInfoSvcs, copy);
  if (err == BRERR_NONE) rebuild();
  brmutex__unlock(g_vqdriveInfoLock);
  if (err != BRERR_NONE) free(copy);
  return err == BRERR_NONE ? BRERR_NONE : BRERR_NOMEM;
}

// 0 (a match) when either text holds the other.
static int mybrht__strstr(const void* a, const void* b) {
  const char* x = (const char*)a;
  const char* y = (const char*)b;
  return (strstr(x, y) != NULL || strstr(y, x) != NULL) ? 0 : 1;
}

brerror_t qxfsstatus__removeService(const char* deviceid, const char* serviceid) {
  ensure_lock();
  char probe[256];
  // The probe repeats the two id lines exactly as an entry writes them, so it is found inside that
  // entry whatever the name. The closing tags belong to the match: service 7 does not match
  // service 70. Both formats must change together.
  snprintf(probe, sizeof probe, "    <deviceid>%s</deviceid>\n    <serviceid>%s</serviceid>\n", deviceid,
           serviceid);
  brmutex__lock(g_vqdriveInfoLock);
  brlist__node_s* n = brlist__find(g_vqdriveInfoSvcs, probe, mybrht__strstr);
  brerror_t err = BRERR_NOENT;
  if (n != NULL) {
    char* text = (char*)n->data;
    // Freed only once out of the list: a text still listed is read by rebuild.
    err = brlist__removenode(g_vqdriveInfoSvcs, n);
    if (err == BRERR_NONE) free(text);
  }
  rebuild();
  brmutex__unlock(g_vqdriveInfoLock);
  return err;
}

int qxfsstatus__length(void) {
  ensure_lock();
  brmutex__lock(g_vqdriveInfoLock);
  int len = (int)strlen(g_vqdriveInfo);
  brmutex__unlock(g_vqdriveInfoLock);
  return len;
}

brerror_t qxfsstatus__snapshot(char** out, unsigned* len) {
  ensure_lock();
  brmutex__lock(g_vqdriveInfoLock);
  // Counts the NUL, so the copy is terminated and *len is one more than qxfsstatus__length gives
  // for the same text.
  size_t n = strlen(g_vqdriveInfo) + 1;
  char* copy = (char*)malloc(n);
  if (copy != NULL) memcpy(copy, g_vqdriveInfo, n);
  brmutex__unlock(g_vqdriveInfoLock);
  if (copy == NULL) return BRERR_NOMEM;
  *out = copy;
  *len = (unsigned)n;
  return BRERR_NONE;
}

// Keeps the lock and the empty list, because the once flag would not create them a second time.
void qxfsstatus__reset(void) {
  ensure_lock();
  void* p;
  while ((p = brlist__pop(g_vqdriveInfoSvcs)) != NULL) free(p);
  g_vqdriveInfo[0] = 0;
}
