// A walk of a seeded tree of 50,000 files (100 folders of 500) through the
// emulated service: the RPC tree walker over the process-wide connection
// pool, beside libcurl (one easy handle, so one kept-alive connection) with
// expat reading the replies, making the same getFile and listFiles calls in
// the same run against the same service (the strongest peer), and a Python
// standard-library client (http.client and xml.etree) as a yardstick.
// Entries per second (files and folders listed); prints the ratios.  Each
// side's time is measured around its calls only, so the interpreter's
// start-up does not count against the Python peer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "childprocess.h"
#include "cmdoracle.h"
#include "qximport.h"
#include "qxrpcftw.h"
#include "zvhttpconnpool.h"

namespace {

// Three clients walk the same seeded folder tree, and the entries each sees per second are
// compared. One shared service process is started and seeded on first use, and a benchmark skips
// itself if that did not succeed. The own walker calls back for each entry, the curl peer streams
// replies through expat callbacks into a small record that drives its paging, and the Python peer
// runs as a child process that reports its own time. A walk counts only if it saw exactly the
// expected number of entries, so a partial walk cannot pass as a fast one.
const char kDevice[] = "d0000000-0000-4000-8000-000000000001";
const char kHome[] = "50000000-0000-4000-8000-000000000001";
const int kFolders = 100;
const int kFiles = 500;
// 100 * 500 files plus the 100 folders gives 50,100. The root is not counted, and each walker has
// to follow the same rule to match.
const long kEntries = (long)kFolders * kFiles + kFolders;

// Cuts the path of this source file before its last "/bench/", which leaves the directory the
// service module is started from. Without that part in the path, rfind gives npos and the whole
// path comes back.
std::string sourceDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

// Members are initialised in order, so the child process is started first and its output lines are
// read in the constructor body. If no control line arrives, or the seeding answer does not match,
// seeded stays false and the benchmarks skip.
struct Service {
  ChildProcess proc{"cd '" + sourceDir() + "' && exec python3 -m tools.devservice --port 0 2>/dev/null", "ready"};
  std::string api, control, valtoken;
  bool seeded = false;

  Service() {
    for (const std::string& l : proc.lines()) {
      // The first line printed is taken as the API address. The other two values are found by
      // prefix, so their order does not matter.
      if (api.empty()) api = l;
      if (l.rfind("control=", 0) == 0) control = l.substr(8);
      if (l.rfind("valtoken=", 0) == 0) valtoken = l.substr(9);
    }
    if (control.empty()) return;
    std::string json = std::string("{\"serviceid\": \"") + kHome + "\", \"paths\": [";
    char path[64];
    for (int d = 0; d < kFolders; d++)
      for (int i = 0; i < kFiles; i++) {
        // d + i is zero only for the very first path, so every later one gets a leading comma and
        // the JSON list has no stray separator.
        snprintf(path, sizeof path, "%s\"dir%03d/file%04d.jpg\"", d + i ? "," : "", d, i);
        json += path;
      }
    json += "]}";
    // The list holds 50,000 paths of about 22 characters, over 1 MB, which is too long for a
    // command line argument. It goes into a file that curl reads by name.
    TempFile body(json);
    std::string answer = run_command("curl -s -X POST -H 'Content-Type: application/json' --data-binary @" +
                                     body.path() + " '" + control + "/seedmany'");
    // The expected count is 50,100, not 50,000: the folders implied by the paths must be counted
    // as created too.
    seeded = answer.find("\"created\": " + std::to_string(kEntries)) != std::string::npos;
  }
};

// The local static is built on the first call, so start-up and seeding happen once, outside the
// timed sections, and all three benchmarks walk the same tree.
Service& service() {
  static Service s;
  return s;
}

// A monotonic clock is used so that a change of the system time during a walk cannot distort the
// difference.
double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int countEntry(const char*, IZVMap*, IZVVQURI*, int kind, qxrpcftw_s* ftw, void* ctx) {
  // Every file, and every folder once (its pre-visit; the root not).
  if (kind == BRFTW_F || ((ftw->state & BRFTW_STATE_PREVISIT) && ftw->level > 0)) ++*static_cast<long*>(ctx);
  return 0;
}

// The URL and the pool are process-wide settings, installed before the loop and cleared after it.
// The pool outlives the single iterations, so connections can carry over from one walk to the
// next; only the walk call itself is timed.
void BM_RPCWalk(benchmark::State& state) {
  Service& s = service();
  if (!s.seeded) return state.SkipWithError("the emulated service did not start or seed");
  IZVURL* api = NULL;
  BENCH_REQUIRE(ZVURL__newFromString(&api, s.api.c_str()));
  zvsvcurl__set(api, NULL);
  api->dnref();
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(nullptr, -1, 4);
  BENCH_REQUIRE(ZVHTTPConnPool__setInstance(pool));
  IZVVQURI* root = NULL;
  BENCH_REQUIRE(ZVVQURI__newForFile(&root, kDevice, kHome, "0"));
  for (auto _ : state) {
    long entries = 0;
    double t0 = nowSeconds();
    brerror_t rc = qxrpcftw__nftw(s.valtoken.c_str(), root, countEntry, -1, BRFTW_PREVISIT, &entries);
    state.SetIterationTime(nowSeconds() - t0);
    if (rc != BRERR_NONE || entries != kEntries) {
      state.SkipWithError("walk failed or incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  root->dnref();
  // The process-wide instance is cleared before the pool is shut down and released, so the global
  // never refers to a pool that has been closed.
  brerror__discard(ZVHTTPConnPool__setInstance(NULL));  // teardown after the measurement
  brerror__discard(pool->shutdown());  // teardown after the measurement
  pool->dnref();
  zvsvcurl__set(NULL, NULL);
}

// ---- libcurl + expat ----------------------------------------------------------------

// What the walk needs of a reply: the listed entries (id, type), the
// "count" field, and the first "fileid" (getFile's own).
struct WalkReply {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // element names without prefixes
  std::string text;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string firstId;
  // Stays -1 when the reply has no count, which the walk treats as a last page because it is below
  // 500.
  long count = -1;
};

// The parser is created without namespace handling, so names arrive with their prefix:
// "soapenv:Body" becomes "Body", and a name without a colon is returned unchanged.
const char* localName(const char* name) {
  const char* colon = strrchr(name, ':');
  return colon ? colon + 1 : name;
}

void XMLCALL onStart(void* user, const char* name, const char**) {
  WalkReply* r = static_cast<WalkReply*>(user);
  r->path.push_back(localName(name));
  // A child of <files> is one listed entry.
  if (r->path.size() >= 2 && r->path[r->path.size() - 2] == "files") r->entries.emplace_back();
  // Drops whitespace or text that preceded this tag, so it cannot end up in the value of the new
  // element.
  r->text.clear();
}

void XMLCALL onEnd(void* user, const char*) {
  WalkReply* r = static_cast<WalkReply*>(user);
  const std::string& name = r->path.back();
  // The closing element is still on the stack here. With files, file, fileid as the last three
  // names, the third from the end is "files", so fileid is a field of a listed entry; onStart has
  // already added that entry.
  const bool inEntry = r->path.size() >= 3 && r->path[r->path.size() - 3] == "files";
  if (inEntry && name == "fileid") r->entries.back().first = r->text;
  if (inEntry && name == "type") r->entries.back().second = r->text;
  if (name == "fileid" && r->firstId.empty()) r->firstId = r->text;
  // Base 0 accepts decimal as well as 0x-prefixed values. A count inside an entry is ignored, so
  // it cannot upset the paging.
  if (name == "count" && !inEntry) r->count = strtol(r->text.c_str(), NULL, 0);
  // name refers to the last element of path, so the pop must come after every use of it.
  r->path.pop_back();
  r->text.clear();
}

// Expat may deliver one text in several pieces, for instance around an entity or a buffer edge, so
// the pieces are appended.
void XMLCALL onText(void* user, const char* s, int len) { static_cast<WalkReply*>(user)->text.append(s, len); }

// Returning 0 for a non-empty block makes curl abort the transfer, so malformed XML surfaces as a
// failed call. The final flag is 0 because more blocks may follow; call() ends the document.
size_t feedReply(char* data, size_t size, size_t n, void* user) {
  WalkReply* r = static_cast<WalkReply*>(user);
  return XML_Parse(r->parser, data, (int)(size * n), 0) == XML_STATUS_OK ? size * n : 0;
}

// Keeps one easy handle for all calls, so curl can reuse its connection. Options that do not
// change are set once here, and call() sets the rest for each request.
class CurlWalker {
 public:
  CurlWalker(const Service& s) : m_api(s.api), m_token(s.valtoken), m_curl(curl_easy_init()) {
    m_headers = curl_slist_append(m_headers, "Content-Type: text/xml; charset=\"utf-8\"");
    curl_easy_setopt(m_curl, CURLOPT_URL, m_api.c_str());
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, feedReply);
  }
  ~CurlWalker() {
    curl_slist_free_all(m_headers);
    curl_easy_cleanup(m_curl);
  }
  // Entries seen, or -1 when a call failed.
  long walk() {
    WalkReply root;
    // The id "0" is only an alias for the root; the listing needs the real id from the reply, so
    // an empty one counts as failure.
    if (!call("getFile", "<fileid>0</fileid>", &root) || root.firstId.empty()) return -1;
    long entries = 0;
    std::vector<std::string> todo{root.firstId};
    while (!todo.empty()) {
      // Copied before the pop, which destroys the string in the vector. Folders wait on this
      // stack, so the last one found is listed first.
      const std::string folder = todo.back();
      todo.pop_back();
      for (int page = 0;; page++) {
        WalkReply r;
        const std::string args = "<parentid>" + folder + "</parentid><maxcount>500</maxcount><pageoffset>" +
                                 std::to_string(page) + "</pageoffset>";
        if (!call("listFiles", args, &r)) return -1;
        for (const auto& e : r.entries) {
          entries++;
          // Any type other than "0" is taken as a folder and queued for listing.
          if (e.second != "0") todo.push_back(e.first);
        }
        // A full page may have a successor. A count of 500 on page 0 leads to a request for page
        // 1, while 100 ends the folder at once.
        if (r.count < 500) break;
      }
    }
    return entries;
  }

 private:
  bool call(const char* method, const std::string& args, WalkReply* r) {
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
                                         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                         "<soapenv:Body><") +
                             method + "><valtoken>" + m_token + "</valtoken><deviceid>" + kDevice +
                             "</deviceid><serviceid>" + kHome + "</serviceid>" + args + "</" + method +
                             "></soapenv:Body></soapenv:Envelope>";
    const std::string action = std::string("SoapAction: ") + method;
    // curl_slist_append copies its string, so this list is independent of m_headers and can be
    // freed after each call.
    curl_slist* headers = curl_slist_append(curl_slist_append(NULL, m_headers->data), action.c_str());
    r->parser = XML_ParserCreate(NULL);
    XML_SetUserData(r->parser, r);
    XML_SetElementHandler(r->parser, onStart, onEnd);
    XML_SetCharacterDataHandler(r->parser, onText);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer to the body, so the string must live until the transfer is done.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, r);
    long status = 0;
    // Success needs a completed transfer, status 200 and a document that is complete when the
    // parser is told the input has ended. The last step catches a reply cut off in the middle.
    bool ok = curl_easy_perform(m_curl) == CURLE_OK &&
              curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
              XML_Parse(r->parser, "", 0, 1) == XML_STATUS_OK;
    XML_ParserFree(r->parser);
    curl_slist_free_all(headers);
    return ok;
  }

  std::string m_api, m_token;
  CURL* m_curl;
  curl_slist* m_headers = nullptr;
};

// The walker is created outside the loop, so its connection can serve later iterations as well.
void BM_CurlExpat(benchmark::State& state) {
  Service& s = service();
  if (!s.seeded) return state.SkipWithError("the emulated service did not start or seed");
  CurlWalker walker(s);
  for (auto _ : state) {
    double t0 = nowSeconds();
    long entries = walker.walk();
    state.SetIterationTime(nowSeconds() - t0);
    if (entries != kEntries) {
      state.SkipWithError("curl walk failed or incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// ---- Python ---------------------------------------------------------------------------

// The yardstick: the same calls from Python's standard library; prints the
// seconds its calls took and the entries it saw.
const char kPeer[] = R"PY(
import http.client, sys, time, urllib.parse
import xml.etree.ElementTree as ET
api, token, device, service = sys.argv[1:5]
u = urllib.parse.urlsplit(api)
conn = http.client.HTTPConnection(u.hostname, u.port)
ENV = ('<?xml version="1.0" encoding="UTF-8" ?><soapenv:Envelope '
       'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
       '<%s>%s</%s></soapenv:Body></soapenv:Envelope>')
def call(method, args):
    inner = ''.join('<%s>%s</%s>' % (k, v, k) for k, v in args)
    conn.request('POST', u.path, (ENV % (method, inner, method)).encode(),
                 {'Content-Type': 'text/xml; charset="utf-8"', 'SoapAction': method})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit('%s failed: %d' % (method, r.status))
    return ET.fromstring(body)
def child(el, name):
    for c in el.iter():
        if c.tag.split('}')[-1] == name:
            return c
    return None
base = [('valtoken', token), ('deviceid', device), ('serviceid', service)]
t0 = time.monotonic()
root = child(call('getFile', base + [('fileid', '0')]), 'file')
entries = 0
todo = [child(root, 'fileid').text]
while todo:
    folder = todo.pop()
    page = 0
    while True:
        reply = call('listFiles', base + [('parentid', folder), ('maxcount', '500'), ('pageoffset', str(page))])
        files = child(reply, 'files')
        for f in (files if files is not None else []):
            entries += 1
            if child(f, 'type').text != '0':
                todo.append(child(f, 'fileid').text)
        count = child(reply, 'count')
        if count is None or int(count.text, 0) < 500:
            break
        page += 1
print(time.monotonic() - t0, entries)
)PY";

void BM_PythonClient(benchmark::State& state) {
  Service& s = service();
  if (!s.seeded) return state.SkipWithError("the emulated service did not start or seed");
  TempFile script(kPeer);
  if (!script.ok()) return state.SkipWithError("cannot write the peer");
  const std::string cmd =
      "python3 " + script.path() + " '" + s.api + "' '" + s.valtoken + "' " + kDevice + " " + kHome;
  for (auto _ : state) {
    double seconds = 0;
    long entries = 0;
    // The script prints its seconds and its entry count. Both must parse and the count must be
    // 50,100, otherwise the run is reported as an error.
    if (sscanf(run_command(cmd).c_str(), "%lf %ld", &seconds, &entries) != 2 || entries != kEntries) {
      state.SkipWithError("peer walk failed or incomplete");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// With manual time, the value given to SetIterationTime is what gets reported, so work around the
// calls stays out of the result. Each row runs exactly three walks.
BENCHMARK(BM_RPCWalk)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlExpat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonClient)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The ratios can be printed only after the run, since the reporter receives its results while
  // the benchmarks execute.
  rep.printTimeRatio("BM_RPCWalk", "BM_CurlExpat",
                     "walk of 50,000 files in 100 folders through the emulated service, RPC walker beside libcurl+expat");
  rep.printTimeRatio("BM_RPCWalk", "BM_PythonClient", "the same beside Python http.client (yardstick)");
  benchmark::Shutdown();
  return 0;
}
