// RPC reply reading: a 10 MiB listFiles-style SOAP reply fed in 4096-byte
// pieces to the reply reader (tokenizer plus map building) and to expat's
// SAX parser (events only, no tree), in the same run.  Prints the ratio.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "brxml.h"
#include "zvcmdparser.h"
#include "zvmap.h"

namespace {

// Measures how fast one generated SOAP reply is read in fixed-size pieces by three readers: the
// full reply reader that fills a map, its tokenizer with counting callbacks, and expat. All share
// the same document, built once, and each pass starts with a new parser. The two own readers work
// from a buffer in which the unread tail of one piece is kept in front of the next, while expat is
// handed the document's memory directly. Throughput comes from the bytes processed, and own and
// peer rows are paired by name.
const size_t kPiece = 4096;

// Builds the document on the first call and returns the same string afterwards. The size is tested
// before each append, so the result is slightly over 10 MiB: up to one entry plus the closing
// tags.
const std::string& reply() {
  static std::string doc;
  if (!doc.empty()) return doc;
  doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>"
      "<ns1:listFilesResponse xmlns:ns1=\"urn:kestrune\"><count>0</count><files>";
  char entry[1024];
  for (unsigned i = 0; doc.size() < 10u * 1024 * 1024; i++) {
    // All values derive from i, so every run parses identical text; the unsigned product simply
    // wraps at 32 bits. The &amp; in each name makes the parsers handle an entity as well.
    snprintf(entry, sizeof entry,
             "<file><name xsi:type=\"xsd:string\">Holiday &amp; Trip %u.jpg</name><id>%u</id>"
             "<size>%u</size><mtime>%u</mtime><mime>image/jpeg</mime>"
             "<path>/Photos/2026/Trip %u/IMG_%05u.jpg</path><checksum>%08x%08x</checksum></file>",
             i, 100000 + i, 1000 + i * 37, 1700000000u + i, i % 50, i, i * 2654435761u, i ^ 0x5bd1e995u);
    doc += entry;
  }
  doc += "</files></ns1:listFilesResponse></soap:Body></soap:Envelope>\n";
  return doc;
}

const ZVSoapType_s kTypes[] = {{"files", 1}, {NULL, 0}};

void BM_Own_ReplyReader(benchmark::State& state) {
  const std::string& doc = reply();
  // Two pieces long, so that a full new piece fits behind the bytes left over from the one before.
  // This holds as long as the leftover is at most 4096 bytes.
  std::vector<char> buf(2 * kPiece);
  size_t files = 0;
  for (auto _ : state) {
    // A new map for each pass keeps entries of an earlier pass out of the result. Building it and
    // releasing it both fall within the timed loop.
    ZVMap* result = new ZVMap(NULL, 65536, 65536, NULL);
    ZVCommandParserCore parser;
    parser.m_dumpSeverity = 99;  // no result dump in the timing
    BENCH_REQUIRE(parser.initParser("listFiles", result, kTypes, NULL));
    unsigned held = 0;
    for (size_t off = 0; off < doc.size(); off += kPiece) {
      size_t n = std::min(kPiece, doc.size() - off);
      memcpy(buf.data() + held, doc.data() + off, n);
      held += (unsigned)n;
      // held goes in as the number of bytes in the buffer. The loop then copies the next piece to
      // buf + held, so it relies on the call leaving the unread bytes at the front and their
      // number in held.
      if (parser.parseBuffer(buf.data(), &held) != 0) state.SkipWithError("parse failed");
    }
    BENCH_REQUIRE(parser.cleanupParser());
    ZVMapEntry_s* e = result->getAtKey("files");
    files = e ? 1 : 0;
    result->dnref();
  }
  if (files == 0) state.SkipWithError("no files list");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

// The tokenizer alone with callbacks that only count, to tell its share
// from the tree building's.
void BM_Own_TokenizerOnly(benchmark::State& state) {
  const std::string& doc = reply();
  std::vector<char> buf(2 * kPiece);
  size_t elements = 0;
  // Zeroed first, so callbacks that are not set below are null.
  BRXMLParserCallbacks_s cb = {};
  cb.elementStart = [](BRXMLParser_s*, const char*, char**, void* u) {
    (*static_cast<size_t*>(u))++;
    return 0;
  };
  cb.characters = [](BRXMLParser_s*, const char*, int, void*) { return 0; };
  for (auto _ : state) {
    BRXMLParser_s p;
    BRXMLParser__init(&p);
    elements = 0;
    unsigned held = 0;
    for (size_t off = 0; off < doc.size(); off += kPiece) {
      size_t n = std::min(kPiece, doc.size() - off);
      memcpy(buf.data() + held, doc.data() + off, n);
      unsigned total = held + (unsigned)n;
      // Goes in as the bytes available and comes back as the bytes consumed. With 100 held and
      // 4096 new, total is 4196; if used returns as 4150, the last 46 bytes move to the front.
      unsigned used = total;
      if (BRXMLParser__parse_buffer(&p, buf.data(), &used, &cb, &elements) != 0) state.SkipWithError("failed");
      // Source and target can overlap, which memmove allows and memcpy does not.
      memmove(buf.data(), buf.data() + used, total - used);
      held = total - used;
    }
  }
  benchmark::DoNotOptimize(elements);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

struct ExpatCount {
  size_t elements = 0;
  size_t text = 0;
};

// No carry-over buffer is needed, because expat keeps an unfinished token itself between calls.
void BM_Peer_ExpatSax(benchmark::State& state) {
  const std::string& doc = reply();
  size_t elements = 0;
  for (auto _ : state) {
    ExpatCount c;
    XML_Parser x = XML_ParserCreate(NULL);
    XML_SetUserData(x, &c);
    XML_SetElementHandler(
        x, [](void* u, const XML_Char*, const XML_Char**) { static_cast<ExpatCount*>(u)->elements++; },
        [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(x, [](void* u, const XML_Char*, int len) { static_cast<ExpatCount*>(u)->text += len; });
    for (size_t off = 0; off < doc.size(); off += kPiece) {
      size_t n = std::min(kPiece, doc.size() - off);
      // The last argument becomes true only for the piece that reaches the end of the document,
      // which makes expat check that it is complete. A finished parser takes no more input, hence
      // a new one for each pass.
      if (XML_Parse(x, doc.data() + off, (int)n, off + n == doc.size()) != XML_STATUS_OK)
        state.SkipWithError("expat failed");
    }
    XML_ParserFree(x);
    elements = c.elements;
  }
  benchmark::DoNotOptimize(elements);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

// expat is registered under both names so that each own row has its peer.
BENCHMARK(BM_Own_ReplyReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Peer_ExpatSax)->Name("BM_Peer_ReplyReader")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Own_TokenizerOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Peer_ExpatSax)->Name("BM_Peer_TokenizerOnly")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The two prefixes tie rows together: what follows them, such as "ReplyReader", must be the same
  // in both names.
  PairRatioReporter rep("BM_Own_", "BM_Peer_",
                        "10 MiB reply in 4 KiB pieces, throughput own / expat SAX (above 1: own faster; a yardstick: expat only fires events, ours also builds the map):", true);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
