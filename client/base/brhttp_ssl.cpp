#include "brhttp_ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "brlog.h"
#include "brsocket.h"
#include "brthread.h"

namespace {

const char kDomain[] = "BRHTTPSSL";
// Every wait of the I/O layer: how long a stalled peer is waited for.  Read
// by every wait, set only while no TLS connection runs (tests shorten it).
std::atomic<int> g_waitBoundMs{BRHTTPSSL_DEFAULT_WAIT_MS};
// A send that would block although the socket polled writable is retried
// after a pause, this many times.
const int kSendRetries = 21;
const unsigned kSendRetryPauseMs = 1500;
// Gathered writes up to this size become one TLS record.
const int kOneRecordMax = 4096;

struct SslTransport {
  BRHTTPLowConn_s ops;  // first: the client sees the transport as this
  BRHTTPConnection_s* conn;
  SSL* ssl;
  int biofd;
  // Set while records already received are collected: a read that would
  // wait asks OpenSSL to retry later instead.
  bool noWait;
  // The tick by which the operation under way (connect with handshake, one
  // receive, one send) must end, or -1 for the wait bound per wait: every
  // wait of the I/O layer ends there, so a peer dripping bytes cannot
  // stretch the operation.
  int64_t deadline;
  // Set when a wait of the I/O layer ran out, so the operation reports a
  // time-out rather than a failure.
  bool timedOut;
};

bool g_initialised = false;
int g_verify = 1;
BIO_METHOD* g_bioMethod = NULL;
BRHTTPLowConnFactory_s g_factory = {BRHTTPSSLFactory__supports, BRHTTPSSLFactory__create, NULL};

SSL_CTX* context() { return (SSL_CTX*)g_factory.context; }

void nameText(X509_NAME* name, char* buf, int size) {
  buf[0] = '\0';
  if (name != NULL) X509_NAME_oneline(name, buf, size);
}

int verifyCallback(int ok, X509_STORE_CTX* store) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "Verifying SSL certificate of peer...\n");
  if (!ok) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    char subject[256], issuer[256];
    nameText(cert ? X509_get_subject_name(cert) : NULL, subject, sizeof(subject));
    nameText(cert ? X509_get_issuer_name(cert) : NULL, issuer, sizeof(issuer));
    const int err = X509_STORE_CTX_get_error(store);
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "Error with certificate at depth: %i\n", X509_STORE_CTX_get_error_depth(store));
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    subject: %s\n", subject);
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    issuer:  %s\n", issuer);
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "    error:   %i:%s\n", err, X509_verify_cert_error_string(err));
  }
  return g_verify ? ok : 1;
}

SSL_CTX* newContext(const char* caFile, const char* caPath) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) return NULL;
  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  // Older protocols carry known weaknesses; the service speaks 1.2 and 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  int loaded = (caFile != NULL || caPath != NULL) ? SSL_CTX_load_verify_locations(ctx, caFile, caPath)
                                                   : SSL_CTX_set_default_verify_paths(ctx);
  if (!loaded)
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed loading trust anchors: %s %s\n", caFile ? caFile : "-", caPath ? caPath : "-");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  // Whole socket reads instead of one per record header and body.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// ---- The I/O layer under OpenSSL ----------------------------------------------

// The deadline of an operation bounded by the connection's time-out ms; a
// time-out that waits forever (or 0, the event-driven connections' "never
// wait", which this transport does not serve) leaves each wait to the wait
// bound.
void startOperation(SslTransport* t, unsigned ms) {
  t->timedOut = false;
  t->deadline = (ms == BRHTTP_TIMEOUT_INFINITE || ms == 0) ? -1 : brthread__getticks() + (int64_t)ms;
}

// How long the next wait may take: what is left of the deadline, or the wait
// bound; 0 once the deadline has passed.
int waitMs(const SslTransport* t) {
  if (t->deadline < 0) return g_waitBoundMs.load();
  const int64_t left = t->deadline - brthread__getticks();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
}

int bioWrite(BIO* bio, const char* data, int len) {
  if (len <= 0) return 0;
  SslTransport* t = (SslTransport*)BIO_get_data(bio);
  const brsocket_t fd = t->biofd;
  // The socket does not block: a send that can go at once needs no poll.
  int first = brsocket_send(fd, data, (unsigned)len, 0);
  if (first >= 0) return first;
  if (first != BRERR_TRYAGAIN && first != BRERR_TIMEDOUT) {
    __brlog("HTTP", BRLOG_SEVERITY_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%s) (%d)\n", len, 0, first,
            brerror_tostring(first), errno);
    return first;
  }
  for (;;) {
    brpollfd_s p = {fd, BRSOCKET_POLL_OUT, 0};
    const int wait = waitMs(t);
    int rc = wait > 0 ? brsocket_poll(&p, 1, wait) : 0;
    if (rc == BRERR_INTR) continue;
    if (rc < 0) {
      __brlog("HTTP", BRLOG_SEVERITY_ERROR, "LOWWRITE: brsocket_poll failed: %d (%s)!\n", rc, brerror_tostring(rc));
      return rc;
    }
    if (rc == 0) {
      __brlog("HTTP", BRLOG_SEVERITY_WARNING, "LOWWRITE: Timeout waiting to write on connection: %d\n", wait);
      t->timedOut = true;
      return BRERR_TIMEDOUT;
    }
    break;
  }
  __brlog("HTTP", BRLOG_SEVERITY_TRACE, "LOWWRITE: Socket writable...\n");
  for (int attempt = 0;; attempt++) {
    int rc = brsocket_send(fd, data, (unsigned)len, 0);
    if (rc >= 0) return rc;
    const int wait = waitMs(t);
    if ((rc == BRERR_TRYAGAIN || rc == BRERR_TIMEDOUT) && attempt < kSendRetries && wait > 0) {
      __brlog("HTTP", BRLOG_SEVERITY_WARNING, "LOWWRITE: send(%d) x %d timeout: %d (%s) (%d)\n", len, attempt, rc,
              brerror_tostring(rc), errno);
      brthread__sleep(wait < (int)kSendRetryPauseMs ? (unsigned)wait : kSendRetryPauseMs);
      continue;
    }
    if (rc == BRERR_TRYAGAIN || rc == BRERR_TIMEDOUT) t->timedOut = true;
    __brlog("HTTP", BRLOG_SEVERITY_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%s) (%d)\n", len, attempt, rc,
            brerror_tostring(rc), errno);
    return rc;
  }
}

int bioRead(BIO* bio, char* buf, int size) {
  if (buf == NULL) return 0;
  SslTransport* t = (SslTransport*)BIO_get_data(bio);
  const brsocket_t fd = t->biofd;
  // Bytes already there need no poll.
  BIO_clear_retry_flags(bio);
  int first = brsocket_recv(fd, buf, (unsigned)(size > 0 ? size : 0), 0);
  if (first >= 0) return first;
  if (t->noWait && (first == BRERR_TRYAGAIN || first == BRERR_TIMEDOUT)) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (first != BRERR_TRYAGAIN && first != BRERR_TIMEDOUT) {
    __brlog("BRHTTP", BRLOG_SEVERITY_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%s) (%d)\n", size, first,
            brerror_tostring(first), errno);
    return first;
  }
  for (;;) {
    brpollfd_s p = {fd, BRSOCKET_POLL_IN, 0};
    const int wait = waitMs(t);
    int rc = wait > 0 ? brsocket_poll(&p, 1, wait) : 0;
    if (rc == BRERR_INTR) continue;
    if (rc < 0) {
      __brlog("BRHTTP", BRLOG_SEVERITY_ERROR, "LOWREAD_NF: brsocket_poll failed: %d (%s)!\n", rc, brerror_tostring(rc));
      return -1;
    }
    if (rc == 0) {
      __brlog("BRHTTP", BRLOG_SEVERITY_WARNING, "LOWREAD_NF: Timeout waiting for data on connection...\n");
      t->timedOut = true;
      return -1;
    }
    break;
  }
  __brlog("BRHTTP", BRLOG_SEVERITY_TRACE, "LOWREAD_NF: Socket readable...\n");
  int rc = brsocket_recv(fd, buf, (unsigned)(size > 0 ? size : 0), 0);
  if (rc < 0)
    __brlog("BRHTTP", BRLOG_SEVERITY_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%s) (%d)\n", size, rc,
            brerror_tostring(rc), errno);
  return rc;
}

int bioPuts(BIO* bio, const char* text) { return bioWrite(bio, text, (int)strlen(text)); }

long bioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  SslTransport* t = (SslTransport*)BIO_get_data(bio);
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, (int)num);
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_FD:
      if (t != NULL && ptr != NULL) t->biofd = *(int*)ptr;
      BIO_set_shutdown(bio, (int)num);
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio) || t == NULL) return -1;
      if (ptr != NULL) *(int*)ptr = t->biofd;
      return t->biofd;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, NULL);
  BIO_clear_flags(bio, ~0);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* newBioMethod() {
  BIO_METHOD* m = BIO_meth_new(23 | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "brhttpssl");
  if (m == NULL) return NULL;
  BIO_meth_set_write(m, bioWrite);
  BIO_meth_set_read(m, bioRead);
  BIO_meth_set_puts(m, bioPuts);
  BIO_meth_set_ctrl(m, bioCtrl);
  BIO_meth_set_create(m, bioCreate);
  BIO_meth_set_destroy(m, bioDestroy);
  return m;
}

// ---- Handshake ----------------------------------------------------------------

void logQueuedErrors() {
  const char* file = NULL;
  int line = 0;
  unsigned long e;
  while ((e = ERR_get_error_all(&file, &line, NULL, NULL, NULL)) != 0) {
    char text[120];
    ERR_error_string_n(e, text, sizeof(text));
    __brlog("SSL", BRLOG_SEVERITY_WARNING, "file: %s line: %d string: %s!\n", file ? file : "?", line, text);
  }
}

void logHandshakeFailure(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_NONE: __brlog("SSL", BRLOG_SEVERITY_WARNING, "No Error!\n"); break;
    case SSL_ERROR_SSL:
      __brlog("SSL", BRLOG_SEVERITY_WARNING, "SSL\n");
      logQueuedErrors();
      break;
    case SSL_ERROR_WANT_READ: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Want Read\n"); break;
    case SSL_ERROR_WANT_WRITE: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Want Write\n"); break;
    case SSL_ERROR_WANT_X509_LOOKUP: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Want X509 Lookup\n"); break;
    case SSL_ERROR_SYSCALL:
      __brlog("SSL", BRLOG_SEVERITY_WARNING, "Syscall\n");
      logQueuedErrors();
      break;
    case SSL_ERROR_ZERO_RETURN: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Zero Return\n"); break;
    case SSL_ERROR_WANT_CONNECT: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Want Connect\n"); break;
    case SSL_ERROR_WANT_ACCEPT: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Want Accept\n"); break;
    default: __brlog("SSL", BRLOG_SEVERITY_WARNING, "Something else?\n"); break;
  }
}

void logPeer(SSL* ssl) {
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "SSL Connection complete using cipher: %s\n", SSL_get_cipher(ssl));
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == NULL) return;
  char subject[256], issuer[256];
  nameText(X509_get_subject_name(cert), subject, sizeof(subject));
  nameText(X509_get_issuer_name(cert), issuer, sizeof(issuer));
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "SSL Server certificate:\n");
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "    subject: %s\n", subject);
  __brlog(kDomain, BRLOG_SEVERITY_DEBUG2, "    issuer:  %s\n", issuer);
  X509_free(cert);
}

// The name the certificate must carry: the host text without its port.
// An address is checked against the certificate's address entries and sent
// without SNI (which carries names only).
bool expectPeerName(SSL* ssl, const char* hostport) {
  char host[256];
  const char* colon = strrchr(hostport, ':');
  size_t n = colon != NULL ? (size_t)(colon - hostport) : strlen(hostport);
  if (n >= sizeof(host)) n = sizeof(host) - 1;
  memcpy(host, hostport, n);
  host[n] = '\0';
  struct in_addr ip;
  if (inet_pton(AF_INET, host, &ip) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

// ---- Transport operations -----------------------------------------------------

int sslDestroy(BRHTTPLowConn_s* low) {
  SslTransport* t = (SslTransport*)low;
  if (t->ssl != NULL) SSL_free(t->ssl);
  free(t);
  return 0;
}

BR_MUST_CHECK brerror_t sslConnect(BRHTTPLowConn_s* low, const char* hostport) {
  SslTransport* t = (SslTransport*)low;
  BRHTTPConnection_s* c = t->conn;
  // The TCP connect and the handshake together within the connect time-out.
  startOperation(t, c->ctimeout);
  brerror_t s = brsocket(BRSOCKET_FAMILY_INET, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) return BRERR_UNSPECIFIED;
  BRHTTPConnection__setSocket(c, s);
  // A cut between the connection's own check and the store above found no
  // socket to end.
  if (__atomic_load_n(&c->cut, __ATOMIC_SEQ_CST)) return BRERR_INTR;
  int one = 1;
  // Every wait of the transport is a bounded poll: a blocking socket would
  // hang on a silent peer instead, so a failed switch fails the connect
  // (the socket layer has logged why; the client closes the socket).
  brerror_t nb = brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &one, sizeof(one));
  if (nb != BRERR_NONE) return nb;
  // Without the send delay only latency is lost.
  if (brsocket_setsockopt(s, BRSOCKET_LEVEL_TCP, BRSOCKET_OPT_NODELAY, &one, sizeof(one)) != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't turn off the send delay on socket[%lld]\n", (long long)s);
  if (c->addr.family == 0) {
    brsocklen_t len = sizeof(c->addr);
    brerror_t rc = brsocket_parseip(hostport, &c->addr, &len);
    if (rc != BRERR_NONE) return rc;
  }
  brerror_t rc = brsocket_connect_async(s, &c->addr, sizeof(c->addr));
  if (rc == BRERR_NONE) rc = brsocket_connect_complete(s, t->deadline < 0 ? -1 : waitMs(t));
  if (rc != BRERR_NONE) return rc == BRERR_UNSPECIFIED ? BRERR_NOCONN : rc;
  BIO* bio = BIO_new(g_bioMethod);
  if (bio == NULL) return BRERR_NOMEM;
  BIO_set_data(bio, t);
  t->biofd = s;
  BIO_ctrl(bio, BIO_C_SET_FD, BIO_NOCLOSE, &t->biofd);
  SSL_set_bio(t->ssl, bio, bio);
  if (!expectPeerName(t->ssl, hostport)) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed setting the expected peer name for '%s'\n", hostport);
    return BRERR_NOCONN;
  }
  ERR_clear_error();
  int hs = SSL_connect(t->ssl);
  if (hs == 1) {
    logPeer(t->ssl);
    return BRERR_NONE;
  }
  logHandshakeFailure(t->ssl, hs);
  __brlog("SSL", BRLOG_SEVERITY_WARNING, "connect was controlledly shut down on socket[%lld]\n", (long long)s);
  return t->timedOut ? BRERR_TIMEDOUT : BRERR_NOCONN;
}

int sslClose(BRHTTPLowConn_s* low, brhttp_async_event_e) {
  SslTransport* t = (SslTransport*)low;
  BRHTTPConnection_s* c = t->conn;
  if (t->ssl != NULL) {
    if (c->sock != BRSOCKET_INVALID && SSL_is_init_finished(t->ssl)) {
      ERR_clear_error();
      SSL_shutdown(t->ssl);
    }
    SSL_clear(t->ssl);
  }
  brerror__discard(BRHTTPConnection__closeSocket(c));  // the descriptor is released whatever close reports
  return BRERR_NOTIMPL;
}

int sslRecv(BRHTTPLowConn_s* low, void* buf, int len) {
  SslTransport* t = (SslTransport*)low;
  if (len <= 0) return 0;
  startOperation(t, t->conn->rtimeout);
  ERR_clear_error();
  int rc = SSL_read(t->ssl, buf, len);
  if (rc > 0) {
    // Records already received are handed over in the same call.
    int total = rc;
    t->noWait = true;
    while (total < len && SSL_has_pending(t->ssl)) {
      rc = SSL_read(t->ssl, (char*)buf + total, len - total);
      if (rc <= 0) break;
      total += rc;
    }
    t->noWait = false;
    ERR_clear_error();
    return total;
  }
  // Only the server's close_notify is an end; a bare TCP close could cut a
  // body that ends at the close.
  if (SSL_get_error(t->ssl, rc) == SSL_ERROR_ZERO_RETURN) return 0;
  if (t->timedOut) {
    t->conn->flags |= BRHTTP_CONN_RECVTIMEDOUT;
    return BRERR_TIMEDOUT;
  }
  return BRERR_IO;
}

// A record that went out in part cannot be taken back: a send that ran out
// of time fails as any other, and the connection with it.
int sslSend(BRHTTPLowConn_s* low, const void* buf, int len) {
  SslTransport* t = (SslTransport*)low;
  if (len <= 0) return 0;
  startOperation(t, t->conn->wtimeout);
  ERR_clear_error();
  int rc = SSL_write(t->ssl, buf, len);
  return rc > 0 ? rc : BRERR_IO;
}

int sslWritev(BRHTTPLowConn_s* low, const brvector_s* vec, int n) {
  int64_t total = 0;
  for (int i = 0; i < n; i++) total += vec[i].len;
  if (total > kOneRecordMax) {
    for (int i = 0; i < n; i++) {
      if (vec[i].len == 0) continue;
      if (sslSend(low, vec[i].data, (int)vec[i].len) < 0) return BRERR_IO;
    }
    return (int)total;
  }
  char record[kOneRecordMax];
  size_t used = 0;
  for (int i = 0; i < n; i++) {
    memcpy(record + used, vec[i].data, vec[i].len);
    used += vec[i].len;
  }
  SslTransport* t = (SslTransport*)low;
  startOperation(t, t->conn->wtimeout);
  ERR_clear_error();
  int rc = SSL_write(t->ssl, record, (int)used);
  return rc >= 0 ? rc : BRERR_IO;
}

}  // namespace

brerror_t BRHTTPSSL__register(const char* caFile, const char* caPath) {
  if (g_initialised) return BRERR_NONE;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
  SSL_CTX* ctx = newContext(caFile, caPath);
  if (g_bioMethod == NULL) g_bioMethod = newBioMethod();
  if (ctx == NULL || g_bioMethod == NULL) {
    SSL_CTX_free(ctx);
    return BRERR_FAULT;
  }
  brerror_t rc = BRHTTP__addLowConnFactory(&g_factory);
  if (rc != BRERR_NONE) {
    SSL_CTX_free(ctx);
    return rc;
  }
  g_factory.context = ctx;
  g_initialised = true;
  return BRERR_NONE;
}

brerror_t BRHTTPSSL__unregister(void) {
  brerror_t rc = BRHTTP__removeLowConnFactory(&g_factory);
  if (g_initialised) {
    SSL_CTX_free(context());
    g_factory.context = NULL;
    // Live transports keep their BIOs; the method must outlive them, so it
    // stays for the process (a few bytes).
    g_initialised = false;
    ERR_clear_error();
  }
  return rc;
}

brerror_t BRHTTPSSL__resetContext(const char* caFile, const char* caPath) {
  if (!g_initialised) return BRERR_FAULT;
  SSL_CTX* ctx = newContext(caFile, caPath);
  if (ctx == NULL) return BRERR_FAULT;
  SSL_CTX_free(context());
  g_factory.context = ctx;
  return BRERR_NONE;
}

brerror_t BRHTTPSSL__useCertificate(const char* certFile, const char* keyFile) {
  if (context() == NULL || SSL_CTX_use_certificate_chain_file(context(), certFile) != 1) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed reading certificate file: %s\n", certFile ? certFile : "");
    return BRERR_IO;
  }
  if (SSL_CTX_use_PrivateKey_file(context(), keyFile, SSL_FILETYPE_PEM) != 1) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed reading key file: %s\n", keyFile ? keyFile : "");
    return BRERR_IO;
  }
  return BRERR_NONE;
}

brerror_t BRHTTPSSL__setVerifyMode(int mode) {
  g_verify = mode;
  return BRERR_NONE;
}

int BRHTTPSSL__setWaitBound(int timeoutMs) {
  BRASSERT(timeoutMs > 0);
  return g_waitBoundMs.exchange(timeoutMs);
}

brerror_t BRHTTPSSL__threadShutdown(void) {
  OPENSSL_thread_stop();
  return BRERR_NONE;
}

int BRHTTPSSLFactory__supports(BRHTTPLowConnFactory_s*, BRHTTPConnection_s* conn) {
  return (conn->flags & BRHTTP_CONN_SSL) != 0 || strcmp(conn->scheme, "https") == 0;
}

brerror_t BRHTTPSSLFactory__create(BRHTTPLowConnFactory_s* factory, BRHTTPConnection_s* conn,
                                   BRHTTPLowConn_s** out) {
  SslTransport* t = (SslTransport*)calloc(1, sizeof(SslTransport));
  if (t == NULL) return BRERR_NOMEM;
  t->ssl = factory->context != NULL ? SSL_new((SSL_CTX*)factory->context) : NULL;
  if (t->ssl == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed creating SSL object for connection '%s'\n", conn->host);
    free(t);
    return BRERR_FAULT;
  }
  t->ops = {sslDestroy, sslConnect, sslClose, sslRecv, sslSend, sslWritev};
  t->conn = conn;
  t->biofd = BRSOCKET_INVALID;
  t->deadline = -1;
  *out = &t->ops;
  return BRERR_NONE;
}

void brcrypto__locking_callback(int, int, const char*, int) {}

unsigned long brcrypto__id_callback(void) { return (unsigned long)pthread_self(); }
