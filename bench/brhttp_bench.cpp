// The HTTP client beside libcurl against one private nginx, plain and over
// TLS: keep-alive GET of 1 KiB (requests/s) and of 100 MiB (MB/s), and a
// chunked PUT of 100 MiB.  Each pair runs back to back on one kept-alive
// connection per client.  Prints the throughput ratio client / libcurl at
// the end (above 1: the client is faster).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "brhttp.h"
#include "brhttp_ssl.h"
#include "nginxpeer.h"
#include "testpki.h"

namespace {

const size_t kSmall = 1024;
// The GET benchmarks choose their path by comparing the size argument with kBig, so a size
// registered below has to be kSmall or kBig, the two for which setUp writes a file.
const size_t kBig = 100u << 20;
// Receive buffer of both sides, and the largest piece the client's PUT hands over in one call.
const size_t kBufSize = 256 * 1024;

// Built once by setUp before a benchmark runs and shared by all of them. Members are destroyed in
// reverse order, so both servers go before the pki whose certificate the TLS one was given.
struct Env {
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<NginxPeer> http;
  std::unique_ptr<NginxPeer> https;
  std::string upload;  // the PUT body
};
Env* g_env = nullptr;

int portFor(bool tls) { return tls ? g_env->https->port() : g_env->http->port(); }

std::string urlFor(bool tls, const char* path) {
  return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(portFor(tls)) + path;
}

// ---- The client -----------------------------------------------------------------

BRHTTPConnection_s* connectClient(benchmark::State& state, bool tls) {
  // On failure the benchmark is already marked as skipped and the result is null, so the caller
  // must return without entering its loop.
  BRHTTPConnection_s* c = nullptr;
  if (BRHTTPConnection__new(&c, tls ? "https" : "http", "localhost", portFor(tls), 0, 30000, 30000, 30000) != 0) {
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return c;
}

void endClient(BRHTTPConnection_s* c) {
  // Teardown after the measurement: the server may have closed first.
  brerror__discard(BRHTTPConnection__close(c));
  brerror__discard(BRHTTPConnection__destroy(c));
}

// The connection is made before the timed loop, so neither the connect nor the TLS handshake
// counts; an iteration is one request and its whole response.
void BM_client_get(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t size = (size_t)state.range(1);
  const char* path = size == kBig ? "/big.bin" : "/small.bin";
  BRHTTPConnection_s* c = connectClient(state, tls);
  if (c == nullptr) return;
  std::vector<char> buf(kBufSize);
  for (auto _ : state) {
    BRHTTPRequest_s* r = nullptr;
    BENCH_REQUIRE(BRHTTPConnection__newRequest(c, &r, NULL, path, NULL));
    // Stays 0 unless the status is 200, so the one size check below catches an error status, a
    // failed read and a body cut short.
    size_t got = 0;
    if (BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0) == 200) {
      int n;
      while ((n = BRHTTPRequest__receiveResponseBody(r, buf.data(), (unsigned)buf.size())) > 0) got += (size_t)n;
    }
    // Destroyed before the check, so that leaving the loop on an error does not leak the request.
    BRHTTPRequest__destroy(r);
    if (got != size) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
  endClient(c);
}

void BM_client_put_chunked(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  BRHTTPConnection_s* c = connectClient(state, tls);
  if (c == nullptr) return;
  const std::string& body = g_env->upload;
  for (auto _ : state) {
    BRHTTPRequest_s* r = nullptr;
    BENCH_REQUIRE(BRHTTPConnection__newRequest(c, &r, "PUT", "/sink", NULL));
    BENCH_REQUIRE(BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"));
    size_t off = 0;
    while (off < body.size()) {
      // At most kBufSize, less for the tail: 100 MiB goes out as 400 pieces of 256 KiB when each
      // write takes its whole piece.
      size_t piece = body.size() - off < kBufSize ? body.size() - off : kBufSize;
      int n = BRHTTPRequest__writeRequestBody(r, body.data() + off, (unsigned)piece);
      if (n <= 0) break;
      // Advances by what was accepted, not by what was offered, so a partial write goes on at the
      // first unsent byte.
      off += (size_t)n;
    }
    int status = BRHTTPRequest__receiveResponseHeader(r, NULL, 0, NULL, 0);
    BRHTTPRequest__destroy(r);
    // A write that failed leaves off short of the body; 204 is what the /sink location in setUp
    // answers.
    if (off != body.size() || status != 204) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * body.size()));
  endClient(c);
}

// ---- libcurl ----------------------------------------------------------------------

size_t countBytes(char*, size_t size, size_t n, void* arg) {
  *(size_t*)arg += size * n;
  // libcurl aborts the transfer if the callback returns anything but the number of bytes it was
  // handed.
  return size * n;
}

struct Upload {
  const std::string* body;
  size_t off;
};

// Copies as much as fits and never moves off past the end. With 100 bytes left and room for 65536
// it gives 100; the next call returns 0, which libcurl takes as the end of the body.
size_t readUpload(char* buf, size_t size, size_t n, void* arg) {
  Upload* u = (Upload*)arg;
  size_t left = u->body->size() - u->off;
  size_t take = size * n < left ? size * n : left;
  memcpy(buf, u->body->data() + u->off, take);
  u->off += take;
  return take;
}

// The caller owns the handle and must clean it up. HTTP/1.1 is pinned because libcurl may
// otherwise negotiate HTTP/2 over TLS, which has no chunked coding and would make the comparison
// uneven.
CURL* curlFor(bool tls) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, (long)kBufSize);
  // libcurl verifies the server by default, and the test CA is not in the system's store.
  if (tls) curl_easy_setopt(h, CURLOPT_CAINFO, g_env->pki->ca.c_str());
  return h;
}

// One handle serves all iterations, since libcurl keeps the connection in it: the first perform
// connects, the later ones reuse that connection.
void BM_libcurl_get(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t size = (size_t)state.range(1);
  CURL* h = curlFor(tls);
  const std::string url = urlFor(tls, size == kBig ? "/big.bin" : "/small.bin");
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  for (auto _ : state) {
    got = 0;
    // libcurl reports CURLE_OK for an HTTP error status too, so it is the size that tells an error
    // page from the file.
    if (curl_easy_perform(h) != CURLE_OK || got != size) {
      state.SkipWithError("curl GET failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
  curl_easy_cleanup(h);
}

void BM_libcurl_put_chunked(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  CURL* h = curlFor(tls);
  const std::string url = urlFor(tls, "/sink");
  curl_slist* headers = curl_slist_append(NULL, "Transfer-Encoding: chunked");
  // A header without a value removes the one libcurl would add itself; with Expect: 100-continue
  // it could pause before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  size_t ignored = 0;
  Upload up = {&g_env->upload, 0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // libcurl keeps only the pointer, so the list must live until the last perform and is freed
  // after the loop.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  // Without a write callback libcurl would print any response body to stdout, among the results.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
  for (auto _ : state) {
    // Rewinds the body; otherwise every iteration after the first would upload nothing.
    up.off = 0;
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 204) {
      state.SkipWithError("curl PUT failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * g_env->upload.size()));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

// The certificates come first because the TLS server needs them to start. Any failure returns
// false, and main then stops before running a benchmark.
bool setUp() {
  g_env = new Env();
  g_env->pki.reset(new TestPki());
  if (!g_env->pki->ok) return false;
  const std::string sink = "    location = /sink { return 204; }\n";
  g_env->http.reset(new NginxPeer(nullptr, sink));
  NginxPeer::Tls tls{g_env->pki->cert, g_env->pki->key};
  g_env->https.reset(new NginxPeer(&tls, sink));
  if (!g_env->http->ok() || !g_env->https->ok()) return false;
  std::string small(kSmall, 's');
  std::string big(kBig, '\0');
  // Inside a 4096-byte block the values repeat every 256 bytes, and each block is shifted by one
  // from the block before: byte 0 is 0, byte 1 is 131, byte 4096 is 1.
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 131 + (i >> 12));
  for (NginxPeer* n : {g_env->http.get(), g_env->https.get()}) {
    n->writeFile("small.bin", small);
    n->writeFile("big.bin", big);
  }
  g_env->upload = big;
  // The client gets the test CA here, once, while libcurl gets it for each handle in curlFor.
  return BRHTTPSSL__register(g_env->pki->ca.c_str(), NULL) == 0;
}

void tearDown() {
  brerror__discard(BRHTTPSSL__unregister());  // teardown: the process ends next
  delete g_env;
}

}  // namespace

// Each pair back to back, so drift of the machine hits both alike.  Arguments:
// TLS (0/1), body size.
BENCHMARK(BM_client_get)->Args({0, kSmall})->UseRealTime();
BENCHMARK(BM_libcurl_get)->Args({0, kSmall})->UseRealTime();
BENCHMARK(BM_client_get)->Args({0, kBig})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libcurl_get)->Args({0, kBig})->UseRealTime()->Unit(benchmark::kMillisecond);
// The PUT rows take only the TLS argument; their size is that of g_env->upload.
BENCHMARK(BM_client_put_chunked)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libcurl_put_chunked)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_get)->Args({1, kSmall})->UseRealTime();
BENCHMARK(BM_libcurl_get)->Args({1, kSmall})->UseRealTime();
BENCHMARK(BM_client_get)->Args({1, kBig})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libcurl_get)->Args({1, kBig})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_put_chunked)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libcurl_put_chunked)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!setUp()) {
    fprintf(stderr, "cannot start the private nginx or make the test certificates\n");
    return 1;
  }
  // Within a pair the row names differ only in these prefixes; keep the rest identical when adding
  // or renaming a benchmark.
  PairRatioReporter reporter("BM_client_", "BM_libcurl_",
                             "throughput client / libcurl (above 1: the client is faster):", true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  tearDown();
  curl_global_cleanup();
  return 0;
}
