// RPC replies arrive from the network in pieces of any size.  The first input
// byte picks where the reply is cut into two buffers: the tokenizer must give
// the same events up to the end of the document either way, and the reply
// reader must take both without fault.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brxml.h"
#include "zvcmdparser.h"
#include "zvmap.h"

namespace {

struct Events {
  std::string log;
  bool ended = false;
};

int onStart(BRXMLParser_s*, const char* name, char** attrs, void* u) {
  Events* e = static_cast<Events*>(u);
  if (e->ended) return 0;
  e->log += std::string("S") + name;
  for (int i = 0; attrs[i]; i += 2) e->log += std::string("\x01") + attrs[i] + "=" + attrs[i + 1];
  e->log += "\x02";
  return 0;
}
int onEnd(BRXMLParser_s*, const char* name, void* u) {
  Events* e = static_cast<Events*>(u);
  if (!e->ended) e->log += std::string("E") + name + "\x02";
  return 0;
}
int onChars(BRXMLParser_s*, const char* text, int len, void* u) {
  Events* e = static_cast<Events*>(u);
  if (text[len] != 0) abort();
  // Unescaping runs on a copy: it must stay inside the given length.
  std::vector<char> copy(text, text + len + 1);
  unsigned n = (unsigned)len;
  brerror_t rc = BRXMLParser__unescape(copy.data(), &n);
  if (rc == 0 && (n > (unsigned)len || copy[n] != 0)) abort();
  if (!e->ended) e->log += "C" + std::string(text, len) + "\x02";
  return 0;
}
int onDocEnd(BRXMLParser_s*, void* u) {
  static_cast<Events*>(u)->ended = true;
  return 0;
}
const BRXMLParserCallbacks_s kCb = {NULL, onDocEnd, onStart, onEnd, onChars, NULL};

// Feeds text in two pieces cut at cut; returns the first error.
template <class Feed>
brerror_t twoPieces(const char* text, size_t len, size_t cut, Feed feed) {
  std::vector<char> buf(len + 1);
  size_t first = cut < len ? cut : len;
  memcpy(buf.data(), text, first);
  unsigned held = (unsigned)first;
  brerror_t rc = feed(buf.data(), &held);
  if (rc != 0) return rc;
  memcpy(buf.data() + held, text + first, len - first);
  held += (unsigned)(len - first);
  return feed(buf.data(), &held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0];
  const char* text = (const char*)data + 1;
  const size_t len = size - 1;

  Events whole, split;
  {
    BRXMLParser_s p;
    BRXMLParser__init(&p);
    std::vector<char> buf(text, text + len);
    buf.push_back(0);
    unsigned n = (unsigned)len;
    brerror_t rc = BRXMLParser__parse_buffer(&p, buf.data(), &n, &kCb, &whole);
    if (rc == 0 && n > len) abort();
    BRXMLParser__init(&p);
    brerror_t rc2 = twoPieces(text, len, cut, [&](char* b, unsigned* h) {
      unsigned total = *h;
      brerror_t r = BRXMLParser__parse_buffer(&p, b, h, &kCb, &split);
      if (r == 0) {
        if (*h > total) abort();
        memmove(b, b + *h, total - *h);
        *h = total - *h;
      }
      return r;
    });
    if (rc != rc2) abort();
    if (rc == 0 && whole.log != split.log) abort();
  }

  static const ZVSoapType_s kTypes[] = {{"files", 1}, {NULL, 0}};
  for (int variant = 0; variant < 2; variant++) {
    ZVMap* result = new ZVMap(NULL, 4096, 4096, NULL);
    ZVCommandParserCore parser;
    // Neither the set-up nor the end of a parse can fail, whatever was fed.
    if (parser.initParser(variant ? "getUser" : NULL, result, variant ? kTypes : NULL, NULL) != BRERR_NONE) abort();
    twoPieces(text, len, cut, [&](char* b, unsigned* h) { return parser.parseBuffer(b, h); });
    if (parser.cleanupParser() != BRERR_NONE) abort();
    result->dnref();
  }
  return 0;
}
