// JSON texts come from saved task files, a helper program's output and
// replies fetched over the network.  The first input byte picks where the
// text is cut into two buffers; a cut document must read exactly like the
// whole one, through a parser and through a stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "streamfakes.h"
#include "zviter.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvstream.h"

static std::string dumpObj(IZVObj* obj);

static std::string dumpMap(IZVMap* m) {
  std::string out = "{";
  IZVIter* keys = NULL;
  if (m->iterateKeys(&keys) != 0) abort();
  zvtype_t kt = ZVTYPE_STRING;
  void* k = NULL;
  while (keys->getNext(&kt, &k) == 0) {
    const char* key = (const char*)k;
    out += std::string(key) + "\x01";
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    if (m->getAtKey(key, &t, &v) != 0) abort();
    if (t == ZVTYPE_STRING) {
      out += std::string("s") + (const char*)v;
    } else {
      out += dumpObj((IZVObj*)v);
      ((IZVObj*)v)->dnref();
    }
    out += "\x02";
    kt = ZVTYPE_STRING;
  }
  keys->dnref();
  return out + "}";
}

static std::string dumpObj(IZVObj* obj) {
  void* p = NULL;
  if (obj->getifc(ZVTYPE_IID_IZVMAP, &p) == 0) {
    std::string s = dumpMap((IZVMap*)p);
    ((IZVMap*)p)->dnref();
    return s;
  }
  if (obj->getifc(ZVTYPE_IID_ZVLISTITERATOR, &p) == 0) {
    ZVListIterator* it = (ZVListIterator*)p;
    std::string s = "[";
    zvtype_t t = ZVTYPE_OWN;
    void* v = NULL;
    while (it->getNext(&t, &v) == 0) {
      s += dumpObj((IZVObj*)v) + "\x02";
      ((IZVObj*)v)->dnref();
      t = ZVTYPE_OWN;
    }
    if (it->reset() != BRERR_NONE) abort();  // cannot fail
    it->dnref();
    return s + "]";
  }
  if (obj->getifc(ZVTYPE_IID_IZVSTR, &p) == 0) {
    std::string s = std::string("S") + ((IZVStr*)p)->getString();
    ((IZVStr*)p)->dnref();
    return s;
  }
  abort();
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0];
  const char* text = (const char*)data + 1;
  const size_t len = size - 1;

  // Whole.
  std::vector<char> whole(text, text + len);
  ZVMap* root = NULL;
  brerror_t rcWhole = ZVJSON__parseBuffer(&root, whole.data(), (unsigned)len);
  std::string dumpWhole;
  int finishedWhole = 0;
  if (rcWhole >= 0) {
    if (rcWhole != (brerror_t)len) abort();
    dumpWhole = dumpMap(root);
    root->dnref();
  }

  // In place: the same result and tree, read while its buffer lives.
  {
    std::vector<char> buf(text, text + len);
    ZVMap* out = NULL;
    if (ZVJSON__parseInPlace(&out, buf.data(), (unsigned)len) != rcWhole) abort();
    if (rcWhole >= 0) {
      if (dumpMap(out) != dumpWhole) abort();
      out->dnref();
    }
  }

  // In two buffers, the kept bytes carried to the front of the second.
  {
    ZVJSONParser parser;
    if (parser.initParser(NULL) != 0) abort();
    std::vector<char> buf(len + 1);
    size_t first = cut < len ? cut : len;
    memcpy(buf.data(), text, first);
    unsigned n = (unsigned)first;
    brerror_t rc = parser.parseBuffer(buf.data(), &n);
    if (rc == 0 || rc == BRERR_TRYAGAIN) {
      if (rc == 0 && n != 0) abort();
      memcpy(buf.data() + n, text + first, len - first);
      n += (unsigned)(len - first);
      rc = parser.parseBuffer(buf.data(), &n);
    }
    // A cut in the first part can only move an error, never change it.
    const brerror_t expect = rcWhole >= 0 ? 0 : rcWhole;
    if (rc != expect) abort();
    if (rc == 0 && dumpMap(parser.getRoot()) != dumpWhole) abort();
    finishedWhole = parser.isFinished();
  }

  // Through a stream in reads of cut + 1 bytes: the same tree, or -24 when
  // the root is still open at the end (-12 for a string too long for the
  // stream buffer may come first).
  {
    TextSource s(text, len, cut + 1);
    ZVMap* out = NULL;
    brerror_t rc = ZVJSON__parseStream(&out, &s);
    if (rc == 0) {
      if (rcWhole < 0 || !finishedWhole || dumpMap(out) != dumpWhole) abort();
      out->dnref();
    } else if (rc != BRERR_NOSPACE && rcWhole >= 0 && (finishedWhole || rc != BRERR_EOF)) {
      abort();
    }
  }
  return 0;
}
