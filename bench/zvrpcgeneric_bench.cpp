// Round trips of a small getUser-style call over one kept-alive connection
// against a local nginx that answers every POST with a fixed SOAP reply (so
// the server is not the bottleneck): the RPC client through the pool, beside
// libcurl posting the same envelope with keep-alive and reading the reply
// with expat, in the same run.  Prints the ratio.
//
// Then one 30,000-entry listing read by the RPC client from a second nginx
// that answers each POST with a fixed file, as binary messages and as XML: the binary
// listing must take no longer than the XML one (the ratio printed is
// binary time over XML time; it read a byte per call and took 7.9x).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "benchcheck.h"
#include "benchratio.h"
#include "nginxpeer.h"
#include "pktmshapes.h"
#include "zvhttpconnpool.h"
#include "zvrpcgeneric.h"

namespace {

const char kToken[] = "0uO0HGsfPCpNXk9ginucDR4vOkum8Ew2AAAAAAAAAAJCWvUjo5btecurMiOaTXr_LcIKAQ";

std::string fixedReply() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope "
             "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><getUserResponse><valtoken>") +
         kToken +
         "</valtoken><user><userid>42</userid><email>dev@kestrune.test</email><screenname>Dev "
         "User</screenname></user></getUserResponse></soap:Body></soap:Envelope>";
}

NginxPeer& server() {
  static NginxPeer nginx(nullptr, "    location = /svc/api { default_type text/xml; return 200 '" + fixedReply() + "'; }\n");
  return nginx;
}

std::string apiURL() { return "http://127.0.0.1:" + std::to_string(server().port()) + "/svc/api"; }

void BM_ZVRPCGeneric(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("nginx did not start");
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 4);
  ZVRPCGeneric* c = new ZVRPCGeneric(apiURL().c_str(), nullptr, nullptr, pool, 0);
  for (auto _ : state) {
    if (c->syncOp("getUser", "valtoken", kToken, (const char*)NULL) != BRERR_NONE) {
      state.SkipWithError("call failed");
      break;
    }
    const char* got = c->getArgumentByName("valtoken");
    if (got == NULL || strcmp(got, kToken) != 0) state.SkipWithError("wrong reply");
  }
  state.SetItemsProcessed(state.iterations());
  c->dnref();
  brerror__discard(pool->shutdown());  // teardown after the measurement
  pool->dnref();
}

// What expat hands back: the valtoken text of the reply.
struct ExpatReply {
  XML_Parser parser;
  bool inToken = false;
  std::string token;
};

size_t feedExpat(char* data, size_t size, size_t n, void* user) {
  ExpatReply* r = static_cast<ExpatReply*>(user);
  if (XML_Parse(r->parser, data, (int)(size * n), 0) != XML_STATUS_OK) return 0;
  return size * n;
}

void BM_CurlExpat(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("nginx did not start");
  const std::string body =
      std::string(
          "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
          "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><getUser "
          "soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><valtoken xsi:type=\"xsd:string\">") +
      kToken + "</valtoken></getUser></soapenv:Body></soapenv:Envelope>";
  const std::string url = apiURL();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(NULL, "SoapAction: getUser");
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=\"utf-8\"");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, feedExpat);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  for (auto _ : state) {
    ExpatReply r;
    r.parser = XML_ParserCreate(NULL);
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(
        r.parser,
        [](void* u, const XML_Char* name, const XML_Char**) {
          static_cast<ExpatReply*>(u)->inToken = strcmp(name, "valtoken") == 0;
        },
        [](void* u, const XML_Char*) { static_cast<ExpatReply*>(u)->inToken = false; });
    XML_SetCharacterDataHandler(r.parser, [](void* u, const XML_Char* s, int len) {
      ExpatReply* me = static_cast<ExpatReply*>(u);
      if (me->inToken) me->token.append(s, (size_t)len);
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    XML_Parse(r.parser, "", 0, 1);
    XML_ParserFree(r.parser);
    if (r.token != kToken) state.SkipWithError("wrong reply");
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// ---- a listing, binary against XML -------------------------------------------------

const int kListingEntries = 30000;
const char* const kEntryKeys[] = {"fileid", "parentid", "filename", "mimetype", "size",  "ctime",
                                  "mtime",  "checksum", "status",   "flags",    "shared"};

std::string entryValue(int i, int k) {
  const std::string id = std::to_string(1000000 + i);
  const char* const fixed[] = {nullptr,
                               "42",
                               nullptr,
                               "image/jpeg",
                               "2345678",
                               "1700000000000",
                               "1700000000000",
                               "0123456789abcdef0123456789abcdef",
                               "V",
                               "0",
                               "0"};
  if (k == 0) return id;
  if (k == 2) return "holiday-photo-" + id + ".jpg";
  return fixed[k];
}

std::string xmlListing() {
  std::string files;
  for (int i = 0; i < kListingEntries; i++) {
    files += "<file>";
    for (int k = 0; k < 11; k++)
      files += std::string("<") + kEntryKeys[k] + ">" + entryValue(i, k) + "</" + kEntryKeys[k] + ">";
    files += "</file>";
  }
  return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body><listFilesResponse><files>" +
         files + "</files></listFilesResponse></soap:Body></soap:Envelope>";
}

// The same listing as map messages: a map whose "files" is a list of maps.
std::string binaryListing() {
  auto nested = [](uint32_t id, const std::string& inner) {
    std::string out;
    pktmshapes::putVarint(&out, (uint64_t)id * 8 + 5);
    pktmshapes::putVarint(&out, inner.size());
    return out + inner;
  };
  std::string list;
  pktmshapes::putString(&list, 0, "iter");
  for (int i = 0; i < kListingEntries; i++) {
    std::string e;
    pktmshapes::putString(&e, 0, "map");
    for (uint32_t k = 0; k < 11; k++) {
      pktmshapes::putString(&e, 2 * k + 1, kEntryKeys[k]);
      pktmshapes::putString(&e, 2 * k + 2, entryValue(i, (int)k));
    }
    list += nested((uint32_t)i + 1, e);
  }
  std::string body;
  pktmshapes::putString(&body, 0, "map");
  pktmshapes::putString(&body, 1, "files");
  return body + nested(2, list);
}

// A POST to a static file is answered 405, which error_page turns into a
// GET of the same file: nginx then serves the listing with its length.
NginxPeer& listingServer() {
  static NginxPeer nginx(nullptr, "    location /svc/ { error_page 405 =200 $uri; }\n");
  static bool written = false;
  if (!written && nginx.ok()) {
    mkdir((nginx.root() + "/svc").c_str(), 0777);
    mkdir((nginx.root() + "/svc/pktm").c_str(), 0777);
    nginx.writeFile("svc/pktm/listFiles", binaryListing());
    nginx.writeFile("svc/api", xmlListing());
    written = true;
  }
  return nginx;
}

void listing(benchmark::State& state, bool binary) {
  static const ZVSoapType_s kListTypes[] = {{"files", 1}, {NULL, 0}};
  NginxPeer& peer = listingServer();
  if (!peer.ok()) return state.SkipWithError("nginx did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + (binary ? "/svc/pktm/" : "/svc/api");
  const std::string body = peer.readFile(binary ? "svc/pktm/listFiles" : "svc/api");
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 4);
  ZVRPCGeneric* c = new ZVRPCGeneric(url.c_str(), nullptr, nullptr, pool, 0);
  if (c->useTypeList(kListTypes) != BRERR_NONE) state.SkipWithError("no type list");
  for (auto _ : state) {
    if (c->syncOp("listFiles", (const char*)NULL) != BRERR_NONE) {
      state.SkipWithError("call failed");
      break;
    }
    IZVIter* files = c->getArgumentIterator("files");
    if (files == NULL) {
      state.SkipWithError("no files");
      break;
    }
    files->dnref();
  }
  state.counters["reply_bytes"] = (double)body.size();
  state.SetItemsProcessed(state.iterations() * kListingEntries);
  c->dnref();
  brerror__discard(pool->shutdown());  // teardown after the measurement
  pool->dnref();
}

void BM_ListingBinary(benchmark::State& state) {
  listing(state, true);
}
void BM_ListingXML(benchmark::State& state) {
  listing(state, false);
}

BENCHMARK(BM_ZVRPCGeneric)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CurlExpat)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ListingBinary)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingXML)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.printRatio("BM_ZVRPCGeneric", "BM_CurlExpat",
                 "getUser round trips over one kept-alive connection, RPC client beside libcurl+expat");
  // Entries per CPU second of each: XML over binary is binary time over XML time.
  rep.printRatio("BM_ListingXML", "BM_ListingBinary",
                 "binary listing time / XML listing time (30,000 entries; at most 1 is the goal)");
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
