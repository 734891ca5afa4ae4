// qxservicecalls: the table of service calls.
#include "qxservicecalls.h"

#include <string.h>

namespace {

// Fault lists end with 0, so this one is an empty list. Rows with no fault numbers of their own
// point here instead of holding NULL.
const int kNoFaults[] = {0};

// Argument and field lists end with NULL. The table rows carry no lengths, so a list without that
// terminator would be read past its end.
const char* const kTokenOnly[] = {"valtoken", NULL};
const char* const kLoginArgs[] = {"email", "password", NULL};
const char* const kNoArgs[] = {NULL};
const char* const kAlbumArgs[] = {"shared", "valtoken", NULL};
// Shared by getService and statFS, so a key added here changes both rows.
const char* const kServiceArgs[] = {"valtoken", "deviceid", "serviceid", NULL};
const char* const kDeviceArgs[] = {"valtoken", "deviceid", NULL};
// Serves removeFile as well as the "byid" form of getFile.
const char* const kFileByIdArgs[] = {"valtoken", "deviceid", "serviceid", "fileid", NULL};
const char* const kFileByNameArgs[] = {"valtoken", "deviceid", "serviceid", "parentid", "filename", NULL};
const char* const kFolderArgs[] = {"valtoken", "deviceid", "serviceid", "parentid", "filename", "type", NULL};
// The tree walk pages by page number.
const char* const kListWalkArgs[] = {"valtoken", "deviceid", "serviceid", "parentid", "maxcount", "pageoffset", NULL};
// This form pages with "offset", not the "pageoffset" of the walk, so the two lists can't be
// merged.
const char* const kListVfsArgs[] = {"valtoken", "deviceid", "serviceid", "parentid", "sortcrit",
                                    "offset",   "maxcount", "showhidden", "omitcount", NULL};
// Metadata texts follow "streamtype" under their own keys, then "ctime" and
// "origtime".
const char* const kCreateArgs[] = {"valtoken", "deviceid", "serviceid", "parentid", "filename", "origin", "type",
                                   "size",     "mtime",    "mimetype",  "streamtype", "ctime",   "origtime", NULL};
const char* const kMoveArgs[] = {"valtoken", "deviceid", "serviceid", "fileid", "parentid", "filename", NULL};
// The size key is "fsize" here but "size" in kCreateArgs; the two are not interchangeable.
const char* const kUpdateArgs[] = {"valtoken", "deviceid", "serviceid", "fileid", "ctime", "fsize", "mtime", NULL};
const char* const kUpgradeArgs[] = {"product", "sku", "hwversion", "swversion", "osversion",
                                    "fsversion", "nid", NULL};
const char* const kGoArgs[] = {"valtoken", "path", NULL};

const char* const kUserFields[] = {"email", "screenname", NULL};
const char* const kTokenFields[] = {"valtoken", NULL};
const char* const kServiceFields[] = {"deviceid", "serviceid", "name", "type", "online",
                                      "apiurl",   "fileurl",   "version", "space", NULL};
const char* const kAlbumFields[] = {"albumid", "shareid", "name", "perms", "root", NULL};
const char* const kDeviceFields[] = {"name", NULL};
// Both name keys are listed because the tree walk reads "name" first and falls back to "filename".
// It also passes over a record without "type".
const char* const kFileFields[] = {"fileid", "type", "name", "filename", "size", "mtime", "ctime", NULL};
// The walk reads both straight from the reply, not from a map inside it, which is why the
// listFiles rows name no container.
const char* const kListFields[] = {"files", "count", NULL};
const char* const kFileIdField[] = {"fileid", NULL};
const char* const kNoFields[] = {NULL};
const char* const kStatFields[] = {"bsize", "namelen", "blocks", "bfree", "files", "ffree", NULL};
const char* const kUpgradeFields[] = {"upgurl", NULL};
const char* const kGoFields[] = {"gourl", NULL};

const int kOwnerFaults[] = {801, 0};
const int kGetFileFaults[] = {606, 802, 0};
// The upload pipeline tells 808 (the name is already there) from 822 (the name is refused).
const int kCreateFaults[] = {808, 812, 822, 0};
const int kUpdateFaults[] = {817, 0};

}  // namespace

// Each row gives method, variant, endpoint, argument keys, the reply argument that holds the
// fields (NULL when they stand in the reply itself), field keys and faults. Order matters among
// rows of one method: the first is what a lookup without a variant gets, so "byid" must stay ahead
// of "byname" and "folder".
const QXServiceCall_s g_qxservicecalls[] = {
    {"getUser", "", QXSERVICE_ENDPOINT_API, kTokenOnly, "user", kUserFields, kNoFaults},
    {"loginUser", "", QXSERVICE_ENDPOINT_SECURE, kLoginArgs, NULL, kTokenFields, kNoFaults},
    {"getOwnerAuth", "", QXSERVICE_ENDPOINT_SECURE, kNoArgs, NULL, kTokenFields, kOwnerFaults},
    {"listServices", "", QXSERVICE_ENDPOINT_API, kTokenOnly, "services", kServiceFields, kNoFaults},
    {"listAlbums", "", QXSERVICE_ENDPOINT_API, kAlbumArgs, "albums", kAlbumFields, kNoFaults},
    {"getService", "", QXSERVICE_ENDPOINT_API, kServiceArgs, "service", kServiceFields, kNoFaults},
    {"getDevice", "", QXSERVICE_ENDPOINT_API, kDeviceArgs, "device", kDeviceFields, kNoFaults},
    {"getFile", "byid", QXSERVICE_ENDPOINT_API, kFileByIdArgs, "file", kFileFields, kGetFileFaults},
    {"getFile", "byname", QXSERVICE_ENDPOINT_API, kFileByNameArgs, "file", kFileFields, kGetFileFaults},
    {"getFile", "folder", QXSERVICE_ENDPOINT_API, kFolderArgs, "file", kFileFields, kGetFileFaults},
    {"listFiles", "walk", QXSERVICE_ENDPOINT_API, kListWalkArgs, NULL, kListFields, kNoFaults},
    {"listFiles", "vfs", QXSERVICE_ENDPOINT_API, kListVfsArgs, NULL, kListFields, kNoFaults},
    {"createFile", "", QXSERVICE_ENDPOINT_API, kCreateArgs, "file", kFileIdField, kCreateFaults},
    {"moveFile", "", QXSERVICE_ENDPOINT_API, kMoveArgs, "file", kFileIdField, kNoFaults},
    {"updateFile", "", QXSERVICE_ENDPOINT_API, kUpdateArgs, NULL, kNoFields, kUpdateFaults},
    {"removeFile", "", QXSERVICE_ENDPOINT_API, kFileByIdArgs, NULL, kNoFields, kNoFaults},
    {"statFS", "", QXSERVICE_ENDPOINT_API, kServiceArgs, NULL, kStatFields, kNoFaults},
    {"checkUpgrade", "", QXSERVICE_ENDPOINT_UPDATE, kUpgradeArgs, NULL, kUpgradeFields, kNoFaults},
    {"generateGoURL", "", QXSERVICE_ENDPOINT_API, kGoArgs, NULL, kGoFields, kNoFaults},
};

// Computed from the array, so a new row is counted without further change. The table has no end
// marker, and the lookup relies on this bound.
const int g_qxservicecallsCount = (int)(sizeof(g_qxservicecalls) / sizeof(g_qxservicecalls[0]));

// Scans the table in order, comparing case-sensitively. The result points into the constant table
// and must not be freed; it is NULL for a NULL or unknown method, or for a variant the method
// lacks.
const QXServiceCall_s* QXServiceCalls__find(const char* method, const char* variant) {
  if (method == NULL) return NULL;
  for (int i = 0; i < g_qxservicecallsCount; i++) {
    const QXServiceCall_s* c = &g_qxservicecalls[i];
    if (strcmp(c->method, method) != 0) continue;
    // A NULL or empty variant accepts the first row of the method: "getFile" with NULL gives
    // "byid", while "byname" passes that row and takes the next. "getUser" with "byid" matches
    // nothing, since its variant is "".
    if (variant == NULL || variant[0] == 0 || strcmp(c->variant, variant) == 0) return c;
  }
  return NULL;
}
