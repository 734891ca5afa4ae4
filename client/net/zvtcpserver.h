// zvtcpserver: the connection manager beneath the embedded HTTP server.
//
// A server owns up to 16 listening sockets (IPv4 or local stream sockets)
// and a fixed number of client records, made once with their 4096-byte
// receive buffers.  A new connection's protocol is recognised from its first
// bytes by asking the registered client factories in slot order; the chosen
// factory makes the connection's protocol object, which from then on is
// handed the received bytes.  Waiting runs on one reactor thread (brem_s);
// reading and the protocol work run on a pool thread (brtp_s), never on two
// threads at once for one connection.
//
// House rules:
// - a pool thread does not wait for a connection's next request while
//   another connection waits for a thread, and serves at most eight
//   requests in a row of a connection whose next ones are read already
//   (pipelined); then the connection waits its turn behind the others;
// - with every record in use, a new connection (not one handed back through
//   returnClientSocket) takes at once the record of one that holds no whole
//   request head: nothing recognised yet, the rest of a head awaited
//   (BRERR_TRYAGAIN), or everything it sent taken, with no thread serving it
//   and no unread bytes; of those, one of the peer that holds most records,
//   and the one longest without a complete request.  A connection whose head
//   comes slowly is served when nobody waits;
// - a peer is a TCP peer's IPv4 address, or a local peer's uid and pid (the
//   kernel's record of its connect); when no record can be given, a
//   connection of another peer that holds more than half the records is
//   closed once its request is answered, so the next try finds one;
// - failing those, a new connection takes the record of the one
//   that has sent no complete request (its protocol object says so through
//   noteRequestComplete) for 10 s or more since it was accepted, or of one
//   no thread serves in the middle of a request begun (noteRequestStarted)
//   a second or more ago: the longest such, and not while a thread serves
//   it, is closed; failing that, the connection whose thread waits on its
//   peer (in pollPeer) in a request begun a second or more ago is shut
//   down, and the new one waits a moment for
//   its record; otherwise the new connection is refused;
// - a connection that cannot keep up gives its thread to one that waits:
//   pollPeer gives up (after a quarter second) in a request begun a
//   second or more ago while another connection waits for a thread, or
//   was refused a record within the last two seconds;
// - a connection is closed on its idle time-out, a hang-up, a read error or
//   the end of the stream, a protocol object's non-zero answer, bytes no
//   factory claims, and when its protocol object stops consuming what it is
//   given (ten calls in a row without a byte taken after new data arrived,
//   or the sixth return to the reactor without any byte taken), unless it
//   says it awaits the rest of a unit it times itself (BRERR_TRYAGAIN);
// - a local listener serves its own user: a peer whose uid is neither the
//   server's nor root's is closed before any byte is read, and the socket
//   file is created readable and writable by its owner only;
// - the reactor and the pool must outlive the server; its owner calls
//   shutdownServer, and drops its reference once the reactor's loop has
//   ended (a removal queued from another thread may still report to the
//   server during the loop's next pass).
//
// Log domain "TCPSRV" ("TCPS" for the stream form of createNewClient).
#ifndef ZVTCPSERVER_H
#define ZVTCPSERVER_H

#include "brerror.h"
#include "brevent.h"
#include "brsocket.h"
#include "brthreadpool.h"
#include "zvdiag.h"
#include "zvobj.h"
#include "zvstream.h"

#define ZVTCPSERVER_MAX_FACTORIES 16
#define ZVTCPSERVER_MAX_LISTENERS 16
// The receive buffer of one connection, as protocol objects are handed it.
#define ZVTCPSERVER_BUFSIZE 4096

class IZVTCPServer;

// The protocol object of one connection.
class IZVTCPServerClient : public IZVObj {
 public:
  // Called on the pool thread with the connection's receive buffer, its size
  // and the count of buffered bytes.  The object consumes bytes from the
  // front, moves the rest to the front and lowers *len.  0 keeps the
  // connection; BRERR_TRYAGAIN keeps it too and says the bytes left are the
  // start of a unit the object awaits whole and times itself (a request
  // head): a turn that takes nothing then ends at once and is not counted
  // as a stall while the buffer has room; anything else closes it.
  BR_MUST_CHECK virtual brerror_t notifyIncomingData(unsigned char* buf, unsigned size, unsigned* len) = 0;

 protected:
  ~IZVTCPServerClient() {}
};

// A protocol that the server may recognise on a new connection.
class IZVTCPServerClientFactory : public IZVObj {
 public:
  // The protocol's name as the diagnostics page shows it.
  virtual const char* getProtocolName() = 0;
  // Called under the server's lock with the bytes buffered so far: 0 claims
  // the connection, BRERR_TRYAGAIN asks for more bytes, anything else declines.
  BR_MUST_CHECK virtual brerror_t checkDataFormat(unsigned char* buf, unsigned len) = 0;
  // Makes the protocol object of a claimed connection (count 1 in *out).
  BR_MUST_CHECK virtual brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer* server, unsigned long sock,
                                    brsockaddr_s* peer, unsigned peerlen) = 0;
  // The same for a connection that reads through a stream; buf holds len
  // bytes already read from it (size its capacity).
  BR_MUST_CHECK virtual brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer* server, unsigned long sock,
                                    IZVStream* stream, unsigned char* buf, unsigned size, unsigned len) = 0;

 protected:
  ~IZVTCPServerClientFactory() {}
};

// Interface id ZVTYPE_IID_IZVTCPSERVER.
class IZVTCPServer : public IZVObj {
 public:
  // References factory and stores it in the first free slot; index -1 puts
  // it first (the former first factory moves to the first free one of the
  // other slots).  0; BRERR_BUSY when no slot is free, or with -1 when slot 0 is
  // empty.
  BR_MUST_CHECK virtual brerror_t addClientFactory(IZVTCPServerClientFactory* factory, int index) = 0;
  // Clears the factory's slot and releases it; 0, or BRERR_NOENT when not registered.
  BR_MUST_CHECK virtual brerror_t removeClientFactory(IZVTCPServerClientFactory* factory) = 0;
  // Listens on addr (IPv4 or local) with the backlog clamped to [20, 1024]
  // and writes the bound address back into *addr (a port 0 becomes the one
  // chosen).  0; BRERR_BUSY when all 16 slots are used; BRERR_IO when the
  // socket cannot be made, bound, listened on or made non-blocking (nothing
  // kept).
  BR_MUST_CHECK virtual brerror_t addListener(brsockaddr_s* addr, unsigned len, int backlog) = 0;
  // Closes the first IPv4 listener with addr's address and its port (any
  // port when addr's is 0).  0; BRERR_NOENT when none matches (local listeners are
  // never matched).
  BR_MUST_CHECK virtual brerror_t removeListener(const brsockaddr_s* addr, unsigned len) = 0;
  // Registers the diagnostics page and starts serving; 0.
  BR_MUST_CHECK virtual brerror_t startupServer() = 0;
  // Stops serving: listeners closed, connections closed (a connection still
  // served by a pool thread closes when the thread leaves it), page
  // unregistered.  0.
  BR_MUST_CHECK virtual brerror_t shutdownServer() = 0;
  // With out NULL the number of listeners.  Otherwise at most max addresses,
  // each listener's expanded by brnetif__expandBind (a wildcard listener
  // gives one per ordinary interface); lens[i] holds out[i]'s capacity on
  // entry and the length written on return.  Returns the count written.
  virtual int getListenerAddresses(int max, brsockaddr_s* out, unsigned* lens) = 0;
  // Recognises the protocol of a connection that reads through stream and
  // makes its protocol object with the factory's stream form (which serves
  // what the bytes hold).  Returns that factory's result, the first read's
  // failure, or, when no factory claims the bytes, the last factory's answer
  // (0 with no factory at all, and *out untouched).
  BR_MUST_CHECK virtual brerror_t createNewClient(IZVTCPServerClient** out, unsigned long sock, IZVStream* stream) = 0;
  // Client records in use.
  virtual int getNumOpenConnections() = 0;

 protected:
  ~IZVTCPServer() {}
};

// Interface id ZVTYPE_IID_IZVTCPSERVEREXT: socket hand-over for protocol
// objects.
class IZVTCPServerExt : public IZVTCPServer {
 public:
  // Only on the pool thread while it serves a connection (BRERR_NOENT elsewhere):
  // hands the connection's socket to the caller, which owns it from then on.
  // The server stops watching it (the call returns once the reactor no
  // longer does) and frees the record when the thread leaves.  0.
  BR_MUST_CHECK virtual brerror_t releaseThreadClientSocket(unsigned long* sock) = 0;
  // Adopts sock as a new connection, exactly like an accepted one (its
  // protocol is recognised again from the next bytes).  0; the peer-address
  // failure, BRERR_INVAL when it cannot be made non-blocking or BRERR_NOSPACE
  // when all records are in use (the socket then stays the caller's);
  // BRERR_IO when it cannot be watched (the server has closed it).
  BR_MUST_CHECK virtual brerror_t returnClientSocket(unsigned long sock) = 0;
  // Only on the pool thread while it serves a connection (BRERR_NOENT elsewhere): the
  // connection's request is complete and answered, which restarts its quiet
  // time and ends the request noteRequestStarted began (see the house
  // rules).  0.
  BR_MUST_CHECK virtual brerror_t noteRequestComplete() = 0;
  // Only on the pool thread while it serves a connection (BRERR_NOENT
  // elsewhere): the first bytes of a request came, so the connection is
  // in the middle of one until noteRequestComplete (see the house rules).
  // 0.
  BR_MUST_CHECK virtual brerror_t noteRequestStarted() = 0;
  // Only on the pool thread while it serves a connection (BRERR_NOENT
  // elsewhere or for another socket, nothing waited for): polls the
  // connection's socket for p's events as brsocket_poll does for up to
  // timeoutMs (-1 without end), and returns its result; BRERR_BUSY when the wait is given up for a
  // connection that waits for this one's thread or record, once this one
  // is slow (see the house rules).
  BR_MUST_CHECK virtual brerror_t pollPeer(brpollfd_s* p, int timeoutMs) = 0;

 protected:
  ~IZVTCPServerExt() {}
};

// A new server (count 1), not yet running, with maxClients free records and
// the idle time-out idleMs.  name (copied, may be NULL) names the page and
// the log lines.  Returns 0, or BRERR_NOMEM when the records cannot be allocated
// (*out untouched).
BR_MUST_CHECK brerror_t ZVTCPServer__new(IZVTCPServer** out, brem_s* em, brtp_s* pool, const char* name,
                           unsigned maxClients, int idleMs);

#endif
