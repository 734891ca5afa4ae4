// zvdht: cname keys, the short typed names ("NODE:<id>", "FILE:[<space
// hash>][<parent hash>]<name>", ...) under which values are stored, and the
// 28-character hash key that turns any text into a fixed-size key.
//
// The hash key is the SHA-1 digest of the text in base64 with this system's
// URL alphabet ('_' for 62, '-' for 63).  The upload walk and the media
// readers store such keys, so the encoding must never change.
#ifndef ZVDHT_H
#define ZVDHT_H

#include <stddef.h>
#include <stdint.h>

#include "brerror.h"

// Kinds of cname, by prefix.
enum {
  ZVDHT_CNAME_NONE = 0,
  ZVDHT_CNAME_FILE = 1,       // "FILE:"
  ZVDHT_CNAME_PATH = 3,       // "PATH:"
  ZVDHT_CNAME_SPACE = 4,      // "SPACE:"
  ZVDHT_CNAME_NODE = 5,       // "NODE:"
  ZVDHT_CNAME_USER = 6,       // "USER:"
  ZVDHT_CNAME_NODEGROUP = 7,  // "NGROUP:"
  ZVDHT_CNAME_NODEDISK = 8,   // "NDISK:"
  ZVDHT_CNAME_CHUNK = 9,      // "CHUNK:", recognised but never parsed
  ZVDHT_CNAME_RULE = 10,      // "RULE:"
  ZVDHT_CNAME_MAP = 11,       // "MAP:"
};

// Fixed field sizes of a parsed cname, terminator included.
#define ZVDHT_ID_SIZE 48
#define ZVDHT_NAME_SIZE 256
#define ZVDHT_SPACEHASH_SIZE 48
#define ZVDHT_PARENTHASH_SIZE 72
// Record sizes of the fixed kinds, and the fixed part of kinds 1 and 3.
#define ZVDHT_CNAME_ID_RECORD 56
#define ZVDHT_CNAME_NAME_RECORD 264
#define ZVDHT_CNAME_FILE_FIXED 129
#define ZVDHT_CNAME_PATH_FIXED 57
// Bytes ZVDHT__generateHash needs; it writes 28 characters (27 unpadded).
#define ZVDHT_HASH_SIZE 32

// A parsed cname.  Every field holds a NUL-terminated text.  Records of kinds
// 1 and 3 end in a text of any length: their last field runs on past the end
// of this declaration into the caller's larger buffer, and sizeof() is then
// not their size (see ZVDHT__parseCName).
struct ZVDHT_cname_t {
  int32_t kind;
  uint16_t reserved;  // zero
  uint16_t used;      // bytes of the record in use
  union {
    char id[ZVDHT_ID_SIZE];  // kinds 5, 7, 8, 10: node, node group, disk, rule id
    char name[ZVDHT_NAME_SIZE];  // kinds 4, 6, 11: space name, user key, map id
    struct {
      char spacehash[ZVDHT_SPACEHASH_SIZE];
      char parenthash[ZVDHT_PARENTHASH_SIZE];  // empty when the cname has none
      char name[1];  // runs past the declaration
    } file;  // kind 1
    struct {
      char spacehash[ZVDHT_SPACEHASH_SIZE];
      char path[1];  // runs past the declaration
    } path;  // kind 3
  } u;
};

// The kind of the cname text[0..len) (len < 0: strlen) by its exact,
// case-sensitive prefix; 0 for texts of 4 characters or fewer and for any
// other text.
int ZVDHT__getCNameType(const char* text, int len);

// Serialisers.  Each returns the required size when buf is NULL, BRERR_NOSPACE (buf
// untouched) when size is below it, BRERR_INVAL when a required text is NULL, and
// otherwise the length snprintf reports for the text written.  The required
// sizes are those the stored keys were always made with; some leave slack.
BR_MUST_CHECK brerror_t ZVDHT__serializeMapCName(char* buf, unsigned size, const char* id);        // strlen + 6
BR_MUST_CHECK brerror_t ZVDHT__serializeRuleCName(char* buf, unsigned size, const char* id);       // strlen + 6
BR_MUST_CHECK brerror_t ZVDHT__serializeNodeDiskCName(char* buf, unsigned size, const char* id);   // strlen + 7
BR_MUST_CHECK brerror_t ZVDHT__serializeNodeGroupCName(char* buf, unsigned size, const char* id);  // strlen + 9
BR_MUST_CHECK brerror_t ZVDHT__serializeNodeCName(char* buf, unsigned size, const char* id);       // strlen + 9
BR_MUST_CHECK brerror_t ZVDHT__serializeSpaceCName(char* buf, unsigned size, const char* name);    // strlen + 9
BR_MUST_CHECK brerror_t ZVDHT__serializeUserCName(char* buf, unsigned size, const char* key);      // strlen + 6
// "PATH:[<spacehash>]<path>"; required strlen(spacehash) + strlen(path) + 8.
BR_MUST_CHECK brerror_t ZVDHT__serializePathCName(char* buf, unsigned size, const char* spacehash,
                                    const char* path);
// "FILE:<name>", "FILE:[<spacehash>]<name>", "FILE:[<spacehash>][<parenthash>]<name>";
// with only a parent hash, "FILE:[<parenthash>]<name>".  Either hash may be
// NULL.  The required size is the written length plus one.
BR_MUST_CHECK brerror_t ZVDHT__serializeFileCName(char* buf, unsigned size, const char* spacehash,
                                    const char* parenthash, const char* name);

// There is no generic serialiser: calling this is a programming error and
// aborts the process.
BR_MUST_CHECK brerror_t ZVDHT__serializeCName(char* buf, unsigned size, const ZVDHT_cname_t* cname);

// Parses the cname text[0..len) (len < 0: strlen) into out.  Returns 0; with
// out NULL the record size the text needs (56, 264, 129 + the name's length
// for kind 1, 57 + the path's length for kind 3); BRERR_NOSPACE when size is below it;
// BRERR_INVAL for kinds 0, 2 and 9, for a malformed FILE or PATH cname, and for a
// field longer than its fixed size (47 characters for ids and space hashes,
// 71 for parent hashes, 255 for names and keys) or a record too large for its
// 16-bit used size.  Nothing is written on failure.  Each success is logged
// under "ZVDHT".
BR_MUST_CHECK brerror_t ZVDHT__parseCName(ZVDHT_cname_t* out, unsigned size, const char* text, int len);

// Writes the hash key of data[0..len) (len < 0: strlen) into out: the SHA-1
// digest in base64 with the URL alphabet, 28 characters ending in '=' or 27
// without padding when nopad is not 0; the rest of out[0..size) is zeroed.
// Returns 32; with out NULL 32; BRERR_NOSPACE when size is below 32; BRERR_INVAL when data is
// NULL (out untouched on failure).
BR_MUST_CHECK brerror_t ZVDHT__generateHash(const unsigned char* data, int len, char* out, unsigned size,
                              int nopad);

#endif
