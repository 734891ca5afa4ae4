// brhttp_ssl: the TLS transport of the HTTP client.
//
// Registered once per process as a transport factory of brhttp, it serves
// every connection whose scheme is "https" (or that asks for TLS), so that
// requests, chunking, keep-alive and the connection pool work alike over
// plain and encrypted connections.  OpenSSL does the TLS work with one
// client context per process: TLS 1.2 or later, the library's default secure
// ciphers, the server's certificate chain verified against the given CA file
// and folder (or the system's default trust store), the host name checked
// against the certificate, and the name sent as SNI.  Encrypted bytes move
// over the socket layer's own calls (so a vanished peer never raises
// SIGPIPE).  The connection's time-outs bound whole operations, not single
// waits: the TCP connect and the handshake together end within the connect
// time-out (BRERR_TIMEDOUT), one receive within the read time-out
// (BRERR_TIMEDOUT, the connection marked BRHTTP_CONN_RECVTIMEDOUT), one send
// within the write time-out (BRERR_IO: a record cut short cannot be
// resumed).  Where a time-out waits forever, each wait is bounded by a 30 s
// poll instead (BRHTTPSSL_DEFAULT_WAIT_MS).
//
// Register, reset and unregister run while no other thread uses TLS (at
// start-up and shut-down).  A TLS connection belongs to one thread at a
// time; OpenSSL locks its shared state itself.  Log domains "BRHTTPSSL",
// "SSL", "HTTP" and "BRHTTP".
#ifndef BRHTTP_SSL_H
#define BRHTTP_SSL_H

#include "brerror.h"
#include "brhttp.h"

// Once per process (later calls return 0 and change nothing): creates the
// client context and adds the factory to the client.  caFile and caPath may
// be NULL; with neither the default trust store is used.  Returns 0, or BRERR_NOSPACE
// when the client's factory table is full (nothing is kept then), BRERR_FAULT when
// the context cannot be made.
BR_MUST_CHECK brerror_t BRHTTPSSL__register(const char* caFile, const char* caPath);
// Removes the factory and frees the context.  Returns 0, or BRERR_NOENT when it was
// not registered.  Transports still alive keep their own reference to the
// old context.
BR_MUST_CHECK brerror_t BRHTTPSSL__unregister(void);
// Replaces the context with a new one made as register does (the way to
// change the trust anchors); connections made afterwards use it.  0, or BRERR_FAULT
// when no context can be made (or TLS is not registered).
BR_MUST_CHECK brerror_t BRHTTPSSL__resetContext(const char* caFile, const char* caPath);
// Loads a client certificate chain and its PEM private key into the context.
// 0, or BRERR_IO after logging which file failed.
BR_MUST_CHECK brerror_t BRHTTPSSL__useCertificate(const char* certFile, const char* keyFile);
// Non-zero (the initial value): a certificate that does not verify ends the
// handshake.  Zero accepts it after logging; for tests only, no program
// turns verification off.  Returns 0.
BR_MUST_CHECK brerror_t BRHTTPSSL__setVerifyMode(int mode);
// How long each wait of the transport gives a silent peer when the
// connection's time-out for it waits forever, unless changed.
#define BRHTTPSSL_DEFAULT_WAIT_MS 30000
// Replaces that bound (positive milliseconds; another value is a broken
// invariant) and returns the one it replaces.  For tests, set while no TLS
// connection runs; the programs keep the default.
int BRHTTPSSL__setWaitBound(int timeoutMs);
// Frees the calling thread's OpenSSL state; for threads that end after using
// TLS.  Returns 0.
BR_MUST_CHECK brerror_t BRHTTPSSL__threadShutdown(void);

// The factory's operations (the client calls them).
// Non-zero for a connection with BRHTTP_CONN_SSL or the scheme "https".
int BRHTTPSSLFactory__supports(BRHTTPLowConnFactory_s* factory, BRHTTPConnection_s* conn);
// A transport with a new TLS object: 0, BRERR_NOMEM without memory, BRERR_FAULT (logged)
// when OpenSSL makes no TLS object.
BR_MUST_CHECK brerror_t BRHTTPSSLFactory__create(BRHTTPLowConnFactory_s* factory, BRHTTPConnection_s* conn,
                                   BRHTTPLowConn_s** out);

// Kept for the callers of older OpenSSL releases, which needed locking and
// thread-id callbacks: OpenSSL 3 locks itself, so the first does nothing and
// the second just names the calling thread.
void brcrypto__locking_callback(int mode, int n, const char* file, int line);
unsigned long brcrypto__id_callback(void);

#endif
