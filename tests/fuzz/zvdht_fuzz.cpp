// Feeds arbitrary text to the cname parser, each record in a buffer of
// exactly the size the parser asked for, and checks every field stays
// terminated inside its bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvdht.h"

namespace {

// The search stops at size bytes, so a missing terminator aborts here instead of letting a string
// call run on into the next field.
void check_terminated(const char* field, size_t size) {
  if (memchr(field, '\0', size) == NULL) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limit of 131072 bytes lies above the 0xFFFF record bound checked below, so overlong names
  // are tried too.
  if (size > 1 << 17) return 0;
  // The fuzzer's bytes carry no terminating NUL, so the calls below get the length with the
  // pointer.
  const char* text = (const char*)data;
  const int len = (int)size;
  const int kind = ZVDHT__getCNameType(text, len);
  const brerror_t need = ZVDHT__parseCName(NULL, 0, text, len);
  // A refused text ends the run here, before the hash check.
  if (need < 0) {
    if (need != -6) abort();
    return 0;
  }
  if (need < 56 || need > 0xFFFF) abort();
  ZVDHT_cname_t* rec = (ZVDHT_cname_t*)malloc((size_t)need);
  // One byte too few must give -12; the exact fit after it must succeed in the same block.
  if (ZVDHT__parseCName(rec, (unsigned)need - 1, text, len) != -12) abort();
  if (ZVDHT__parseCName(rec, (unsigned)need, text, len) != 0) abort();
  if (rec->kind != kind || rec->used > need) abort();
  const char* base = (const char*)rec;
  switch (kind) {
    case ZVDHT_CNAME_FILE:
      check_terminated(rec->u.file.spacehash, ZVDHT_SPACEHASH_SIZE);
      check_terminated(rec->u.file.parenthash, ZVDHT_PARENTHASH_SIZE);
      // The name runs to the end of the allocation, so its bound comes from need, not from a
      // declared array size.
      check_terminated(base + offsetof(ZVDHT_cname_t, u.file.name),
                       (size_t)need - offsetof(ZVDHT_cname_t, u.file.name));
      break;
    case ZVDHT_CNAME_PATH:
      check_terminated(rec->u.path.spacehash, ZVDHT_SPACEHASH_SIZE);
      check_terminated(base + offsetof(ZVDHT_cname_t, u.path.path),
                       (size_t)need - offsetof(ZVDHT_cname_t, u.path.path));
      break;
    default:
      check_terminated(rec->u.id, (size_t)need - offsetof(ZVDHT_cname_t, u));
      break;
  }
  free(rec);

  char hash[ZVDHT_HASH_SIZE];
  if (ZVDHT__generateHash(data, len, hash, sizeof(hash), 0) != 32 || hash[27] != '=') abort();
  return 0;
}
