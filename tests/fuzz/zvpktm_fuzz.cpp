// Binary RPC bodies come from the network.  Whatever is read must write back
// to bytes that read again to the same message, the map reader must take or
// refuse the message without fault, and the stream reader must survive the
// same bytes handed out in pieces.  What a reading holds stays within the
// reader's memory budget, as the sanitizer's allocator counts it (a body of
// nested one-value messages held a hundred bytes per byte).
#include <sanitizer/allocator_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "streamfakes.h"
#include "zvmap.h"
#include "zvmemstream.h"
#include "zvpktconv.h"
#include "zvpktm.h"
#include "zvrpcserialize.h"

namespace {

std::string wire(ZVPKTMessage* m) {
  int n = m->serializeBuffer(NULL, 0);
  std::string out((size_t)n, '\0');
  if (m->serializeBuffer(n ? &out[0] : NULL, n) != n) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 17 + 1;
  const uint8_t* bytes = data + 1;
  const int len = (int)(size - 1);

  ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
  const size_t before = __sanitizer_get_current_allocated_bytes();
  int used = m->parseBuffer(len ? bytes : NULL, len, 0);
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  // The margin: the arena block whose taking passed the budget (at most
  // ZVSTRALLOC_MAXGROW) and a value's worth.
  if (held > (size_t)ZVPKT_MEM_PER_BYTE * (size_t)len + ZVPKT_MEM_SLACK + ZVSTRALLOC_MAXGROW + 16384) {
    fprintf(stderr, "a %d-byte body held %zu bytes\n", len, held);
    abort();
  }
  if (used > len) abort();
  if (used >= 0) {
    // Reading enters ids in the order written, which turns each bucket's
    // order around; a second round turns it back.
    const std::string once = wire(m);
    ZVPKTMessage* again = ZVPKTMessage::createEmpty(NULL);
    const int againUsed = again->parseBuffer(once.data(), (int)once.size(), 0);
    // Written in bucket order, the same values may bring a costly part
    // first (or lose skipped bytes that earned budget): refused then, as
    // the budget says, and never otherwise.
    if (againUsed != (int)once.size() && againUsed != BRERR_NOSPACE) abort();
    if (againUsed == (int)once.size()) {
      const std::string twice = wire(again);
      ZVPKTMessage* third = ZVPKTMessage::createEmpty(NULL);
      const int thirdUsed = third->parseBuffer(twice.data(), (int)twice.size(), 0);
      if (thirdUsed != BRERR_NOSPACE &&
          (thirdUsed != (int)twice.size() || twice.size() != once.size() || wire(third) != once))
        abort();
      third->dnref();
    }
    again->dnref();

    ZVMemStream dump(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED, NULL, 1024, NULL);
    // The dump stops at the nesting limit and says so; nothing else fails.
    const brerror_t drc = m->dumpMemStream(&dump);
    if (drc != BRERR_NONE && drc != BRERR_NOSPACE) abort();

    // Lists read back are single pass: each walk gets a map of its own.
    ZVMap* map = new ZVMap(NULL, 1024, 1024, NULL);
    if (ZVPKTConv__messageToZVMap(m, map) == 0) {
      ZVMemStream json(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED, NULL, 1024, NULL);
      if (ZVRPCServer__serializeJSONMap(&json, map, NULL, 0) != 0) abort();
      // A map read back writes a map message that reads and writes the same.
      ZVMap* mapB = new ZVMap(NULL, 1024, 1024, NULL);
      if (ZVPKTConv__messageToZVMap(m, mapB) != 0) abort();
      ZVPKTMessage* outB = ZVPKTMessage::createEmpty(NULL);
      if (ZVPKTConv__mapToMessage(mapB, outB) != BRERR_NONE) abort();  // fills an empty message: 0
      ZVMap* mapC = new ZVMap(NULL, 1024, 1024, NULL);
      if (ZVPKTConv__messageToZVMap(outB, mapC) != 0) abort();
      ZVPKTMessage* outC = ZVPKTMessage::createEmpty(NULL);
      if (ZVPKTConv__mapToMessage(mapC, outC) != BRERR_NONE) abort();
      if (wire(outB) != wire(outC)) abort();
      outC->dnref();
      mapC->dnref();
      outB->dnref();
      mapB->dnref();
    }
    map->dnref();
  }
  m->dnref();

  TextSource src((const char*)bytes, (size_t)len, step);
  ZVPKTMessage* s = ZVPKTMessage::createEmpty(NULL);
  s->parseStream(&src, 0);
  wire(s);
  s->dnref();
  return 0;
}
