/*
 * Drives a TCP server over real loopback, local and paired sockets and checks how it accepts,
 * recognises, serves and drops connections. A fake factory claims a connection by its first bytes
 * and creates a fake protocol object, which consumes input in one of three ways; both count what
 * happens in a shared record that the test thread reads. Fixture tests call start() before they
 * connect, since it registers the factory, opens the listener and sets the port. Time limits are
 * reached with short idle time-outs or a clock the test moves. The diagnostics page is recorded as
 * bracketed tokens and compared as text.
 */
#include "zvtcpserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "runasuser.h"
#include "tcpharness.h"
#include "zvdiag.h"

namespace {

// What a protocol object does with the bytes it is handed.
enum class Consume {
  kEchoLines,  // takes every complete line and answers it with "ok:<line>\n"
  kNever,      // takes nothing
  kRelease,    // on "release\n": hands the socket to another thread, which
               // answers "released\n" and gives it back
};

// Written on the server's threads and read by the test thread while they run, hence the atomics.
// It has to outlive the server and the protocol objects, which hold plain pointers to it.
struct Shared {
  std::atomic<int> notifications{0};
  std::atomic<int> clients{0};
  // Goes up and down with the protocol objects, unlike clients, which only grows; 0 means that all
  // of them have been destroyed.
  std::atomic<int> alive{0};
  // Both results start at 1, which is not the success code, so a 0 proves that the call was made
  // and succeeded.
  std::atomic<int> releaseResult{1};
  std::atomic<int> returnResult{1};
};

class FakeClient : public ZVObjBase<IZVTCPServerClient> {
 public:
  FakeClient(Shared* sh, Consume mode, IZVTCPServer* server, unsigned long sock)
      : sh_(sh), mode_(mode), server_(server), sock_(sock) {
    // The protocol object keeps the server alive for as long as it exists; the destructor gives
    // this reference back.
    server_->upref();
    sh_->alive++;
  }
  ~FakeClient() override {
    server_->dnref();
    // Lowered after the server reference is dropped, so a test that sees 0 knows the release is
    // done too.
    sh_->alive--;
  }
  // On entry *len is the number of bytes held in buf; on return it is the number not consumed,
  // moved to the front. For "HELO a\nb" the 8 bytes hold one line, used becomes 7, "b" moves to
  // buf[0] and *len becomes 1. When "c\n" follows, the line found is "bc".
  brerror_t notifyIncomingData(unsigned char* buf, unsigned, unsigned* len) override {
    sh_->notifications++;
    // *len stays as it was, which tells the server that nothing was consumed.
    if (mode_ == Consume::kNever) return 0;
    std::string data((char*)buf, *len);
    size_t nl;
    size_t used = 0;
    while ((nl = data.find('\n', used)) != std::string::npos) {
      std::string line = data.substr(used, nl - used);
      used = nl + 1;
      if (mode_ == Consume::kRelease && line == "release") {
        releaseAndReturnLater();
      } else {
        std::string answer = "ok:" + line + "\n";
        ::send((int)sock_, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    // The unread tail may overlap its new place at the front, so memcpy would not do.
    memmove(buf, buf + used, *len - used);
    *len -= (unsigned)used;
    return 0;
  }

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }

 private:
  // Runs on the serving thread, because releaseThreadClientSocket works on the connection of the
  // thread that calls it. The socket then belongs to the new thread until returnClientSocket hands
  // it back.
  void releaseAndReturnLater() {
    IZVTCPServerExt* ext = nullptr;
    ASSERT_EQ(server_->getifc(ZVTYPE_IID_IZVTCPSERVEREXT, (void**)&ext), BRERR_NONE);
    unsigned long s = 0;
    sh_->releaseResult = ext->releaseThreadClientSocket(&s);
    // The detached thread may outlive this object, so it captures this copy of the pointer and not
    // the object itself. The reference from getifc goes along and is dropped at the end of the
    // thread.
    Shared* sh = sh_;
    std::thread([ext, s, sh] {
      ::send((int)s, "released\n", 9, MSG_NOSIGNAL);
      sh->returnResult = ext->returnClientSocket(s);
      ext->dnref();
    }).detach();
  }

  Shared* sh_;
  Consume mode_;
  IZVTCPServer* server_;
  unsigned long sock_;
};

// Claims connections that begin with its prefix once it has `need` bytes.
class FakeFactory : public ZVObjBase<IZVTCPServerClientFactory> {
 public:
  FakeFactory(Shared* sh, const char* name, std::string prefix, unsigned need, Consume mode)
      : sh_(sh), name_(name), prefix_(std::move(prefix)), need_(need), mode_(mode) {}
  const char* getProtocolName() override { return name_; }
  brerror_t checkDataFormat(unsigned char* buf, unsigned len) override {
    // Too few bytes is no refusal: the connection stays undecided until more arrive. With need_ at
    // 4, "HE" gives BRERR_TRYAGAIN and "HELO a" is accepted.
    if (len < need_) return BRERR_TRYAGAIN;
    // Compares only the first prefix_.size() bytes; whatever follows the prefix does not matter.
    return std::string((char*)buf, len).compare(0, prefix_.size(), prefix_) == 0 ? 0 : BRERR_INVAL;
  }
  brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer* server, unsigned long sock, brsockaddr_s*,
                            unsigned) override {
    sh_->clients++;
    *out = new FakeClient(sh_, mode_, server, sock);
    return 0;
  }
  brerror_t createNewClient(IZVTCPServerClient** out, IZVTCPServer* server, unsigned long sock, IZVStream*,
                            unsigned char* buf, unsigned, unsigned len) override {
    // Keeps the bytes that were read from the stream for the test to inspect, then builds the same
    // protocol object as for a plain socket, with no peer address.
    streamBytes = std::string((char*)buf, len);
    return createNewClient(out, server, sock, nullptr, 0);
  }
  std::string streamBytes;

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }

 private:
  Shared* sh_;
  const char* name_;
  std::string prefix_;
  unsigned need_;
  Consume mode_;
};

class TcpServerTest : public ::testing::Test {
 protected:
  // The factory and listener are in place before the server starts, so no connection can arrive
  // without a factory to recognise it. A clock, when given, replaces real time in the reactor and
  // moves only when the test advances it.
  void start(unsigned maxClients, int idleMs, Consume mode, unsigned need = 4, std::atomic<int64_t>* clock = nullptr) {
    h_.reset(new TcpHarness(maxClients, idleMs, "TCP-TEST", clock));
    factory_ = new FakeFactory(&sh_, "fake", "HELO", need, mode);
    ASSERT_EQ(h_->server()->addClientFactory(factory_, 0), 0);
    // The server now holds the factory; factory_ stays usable as a plain pointer while the server
    // does.
    factory_->dnref();
    port_ = h_->listenLoopback();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(h_->server()->startupServer(), 0);
  }
  // Takes the server down while sh_ and clock_ still exist, as protocol objects update the
  // counters when they are destroyed.
  void TearDown() override { h_.reset(); }

  Shared sh_;
  std::atomic<int64_t> clock_{1000000};  // outlives the harness, whose reactor reads it
  std::unique_ptr<TcpHarness> h_;
  FakeFactory* factory_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace

// --- connections and records ---------------------------------------------------------

TEST_F(TcpServerTest, ServesLinesAcrossPacketsAndRecognisesOnce) {
  start(4, 5000, Consume::kEchoLines);
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("HE"));
  // The pause makes it likely that the server sees "HE" by itself, two bytes short of what the
  // factory needs, and has to keep them until the rest arrives.
  brthread__sleep(20);
  ASSERT_TRUE(c.send("LO a\nb"));
  EXPECT_EQ(c.recv(2000, nullptr, "\n"), "ok:HELO a\n");
  // The "b" left over from the previous packet joins the "c" here, so the first answer is for
  // "bc".
  ASSERT_TRUE(c.send("c\nd\ne\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "ok:e\n"), "ok:bc\nok:d\nok:e\n");
  EXPECT_EQ(sh_.clients.load(), 1) << "one protocol object per connection";
  EXPECT_EQ(h_->server()->getNumOpenConnections(), 1);
  c.close();
  // Polled, since the server notices the close on its own thread some time after close() returns
  // here.
  EXPECT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 0 && sh_.alive == 0; }, 2000))
      << "the peer's close frees the record and releases the protocol object";
}

// Each of the four is in the middle of a line its protocol object holds
// (no whole-head wait it declared), so none gives its record away.
TEST_F(TcpServerTest, FifthConnectionOfFourIsClosedAndARecordComesBack) {
  start(4, 5000, Consume::kEchoLines);
  LogCapture logs;
  std::vector<TestClient> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(TestClient::tcp(port_));
    // The complete line proves that the connection was recognised, and "mid-" stays behind as an
    // unfinished line.
    ASSERT_TRUE(held.back().send("HELO " + std::to_string(i) + "\nmid-"));
    EXPECT_EQ(held.back().recv(2000, nullptr, "\n"), "ok:HELO " + std::to_string(i) + "\n");
  }
  TestClient fifth = TestClient::tcp(port_);
  ASSERT_TRUE(fifth.ok());
  EXPECT_TRUE(fifth.closedWithin(2000)) << "the fifth connection is closed at once";
  EXPECT_TRUE(logs.contains("connected, denying more"));
  EXPECT_EQ(h_->server()->getNumOpenConnections(), 4);

  held[0].close();
  // Waits for the record to be freed; connecting sooner could find the table still full.
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 3; }, 2000));
  TestClient again = TestClient::tcp(port_);
  ASSERT_TRUE(again.send("HELO again\n"));
  EXPECT_EQ(again.recv(2000, nullptr, "\n"), "ok:HELO again\n");
  for (size_t i = 1; i < held.size(); i++) {
    ASSERT_TRUE(held[i].send("line\n")) << "the others are unaffected";
    // The "mid-" sent at the start was kept all along and is completed by "line".
    EXPECT_EQ(held[i].recv(2000, nullptr, "\n"), "ok:mid-line\n");
  }
}

// Connections in the middle of a line (no whole-head wait declared) keep
// their records until one has gone 10 s without a complete line: then a new
// connection takes the record of the quietest.  The reactor's clock is the
// test's.
TEST_F(TcpServerTest, QuietConnectionGivesWayAfterTenSeconds) {
  // The idle time-out of 60000 ms lies far beyond the 10 s under test, so it cannot be what closes
  // a connection.
  start(2, 60000, Consume::kEchoLines, 4, &clock_);
  TestClient quiet = TestClient::tcp(port_);
  ASSERT_TRUE(quiet.send("HELO q\nmid-"));
  EXPECT_EQ(quiet.recv(2000, nullptr, "\n"), "ok:HELO q\n");
  h_->advance(1000);
  TestClient active = TestClient::tcp(port_);
  ASSERT_TRUE(active.send("HELO a\nmid-"));
  EXPECT_EQ(active.recv(2000, nullptr, "\n"), "ok:HELO a\n");
  // The quiet connection is now 1000 + 8999 = 9999 ms old and the active one 8999 ms, so neither
  // has reached 10 s and the newcomer is turned away.
  h_->advance(8999);
  TestClient early = TestClient::tcp(port_);
  EXPECT_TRUE(early.closedWithin(3000)) << "nobody quiet for 10 s yet";
  // One more millisecond brings the quiet connection to exactly 10000 ms, which is enough, while
  // the active one stands at 9000.
  h_->advance(1);
  TestClient late = TestClient::tcp(port_);
  ASSERT_TRUE(late.send("HELO late\n"));
  EXPECT_EQ(late.recv(2000, nullptr, "\n"), "ok:HELO late\n");
  EXPECT_TRUE(quiet.closedWithin(2000));
  ASSERT_TRUE(active.send("line\n"));
  EXPECT_EQ(active.recv(2000, nullptr, "\n"), "ok:mid-line\n") << "the younger one stays";
}

// Silent connections accepted within one tick of the reactor's clock give
// way oldest first: the newest keeps its record though its tick is no
// younger than the others'.
TEST_F(TcpServerTest, SilentConnectionsGiveWayOldestFirstWithinOneTick) {
  // The clock is never advanced here, so all ticks are equal and the order has to come from the
  // order of acceptance. It also shows that a connection which has sent nothing gives way without
  // the 10 s wait.
  start(4, 60000, Consume::kEchoLines, 4, &clock_);
  std::vector<TestClient> held;
  for (int i = 0; i < 4; i++) held.push_back(TestClient::tcp(port_));
  ASSERT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 4; }, 3000));
  TestClient newest = TestClient::tcp(port_);
  // Waiting for this close before the next connection keeps the two evictions in a known order.
  EXPECT_TRUE(held[0].closedWithin(3000));
  TestClient next = TestClient::tcp(port_);
  EXPECT_TRUE(held[1].closedWithin(3000));
  // Had equal ticks been broken the other way, this connection would have been the one to lose its
  // record to the next.
  ASSERT_TRUE(newest.send("HELO newest\n"));
  EXPECT_EQ(newest.recv(2000, nullptr, "\n"), "ok:HELO newest\n");
}

TEST_F(TcpServerTest, UnrecognisedConnectionsClose) {
  start(4, 400, Consume::kEchoLines, 10);
  LogCapture logs;
  // Nine bytes never decide a factory that needs ten: closed by the idle
  // time-out, not before.
  TestClient nine = TestClient::tcp(port_);
  ASSERT_TRUE(nine.send("HELO 1234"));
  int64_t start = brthread__getticks();
  EXPECT_TRUE(nine.closedWithin(5000));
  // The limit is 400 ms; the lower bound leaves room because the server may start counting before
  // the test reads the clock.
  EXPECT_GE(brthread__getticks() - start, 300);
  EXPECT_EQ(sh_.clients.load(), 0);

  TestClient stranger = TestClient::tcp(port_);
  ASSERT_TRUE(stranger.send("SSH-2.0-something\r\n"));
  // These 19 bytes exceed the 10 the factory needs, so it refuses them outright. The 300 ms
  // allowed is less than the idle time-out of 400, which therefore cannot explain the close.
  EXPECT_TRUE(stranger.closedWithin(300)) << "bytes no factory claims close at once";
  EXPECT_TRUE(logs.contains("No factories for this stream"));
}

TEST_F(TcpServerTest, SilentConnectionClosesAtTheIdleTimeout) {
  start(4, 300, Consume::kEchoLines);
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("HELO\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "\n"), "ok:HELO\n");
  int64_t start = brthread__getticks();
  EXPECT_TRUE(c.closedWithin(5000));
  // Shows that the 300 ms time-out did the closing, with 50 ms of slack for the line exchanged
  // before the clock was read.
  EXPECT_GE(brthread__getticks() - start, 250);
  EXPECT_TRUE(eventually([&] { return sh_.alive == 0; }, 2000));
}

// A protocol object that takes nothing: each turn with new bytes ends after
// ten calls and goes back to the reactor; the sixth such return closes.
TEST_F(TcpServerTest, ConsumerThatNeverConsumesIsClosedOnTheSixthReturn) {
  start(4, 5000, Consume::kNever);
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("HELO"));
  for (int turn = 1; turn <= 5; turn++) {
    // "HELO" starts the first turn and each "x" the next one, so the total has to stand at 10, 20
    // and so on up to 50.
    ASSERT_TRUE(eventually([&] { return sh_.notifications.load() == 10 * turn; }, 2000)) << "turn " << turn;
    brthread__sleep(30);  // the turn ends before the next byte comes
    // A count above this would mean that the server keeps calling without new bytes.
    EXPECT_EQ(sh_.notifications.load(), 10 * turn) << "the thread went back to waiting";
    // The fifth "x", sent in the last pass, starts the sixth turn, which brings the total to 60
    // and ends in the close.
    ASSERT_TRUE(c.send("x"));
  }
  EXPECT_TRUE(c.closedWithin(2000));
  EXPECT_EQ(sh_.notifications.load(), 60);
}

// --- listeners ------------------------------------------------------------------------

TEST_F(TcpServerTest, BacklogIsClampedAsTheKernelReports) {
  start(4, 5000, Consume::kEchoLines);
  struct Case {
    int asked;
    int want;
  } cases[] = {{0, 20}, {5000, 1024}, {100, 100}};
  // Below the range the backlog becomes 20, above it 1024, and 100 passes unchanged. Linux also
  // caps it at net.core.somaxconn, so the 1024 case needs that setting to be at least as high.
  for (const Case& c : cases) {
    brsockaddr_s a = {};
    a.family = BRSOCKET_FAMILY_INET;
    a.addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 so that the system picks a free one; the call writes it back into a,
    // where the ss filter and removeListener take it from.
    ASSERT_EQ(h_->server()->addListener(&a, sizeof(a), c.asked), 0);
    // For a listening socket ss shows the backlog as its Send-Q.
    std::string out = run_command("ss -ltnH 'sport = :" + std::to_string(ntohs(a.port)) + "'");
    std::istringstream w(out);
    std::string state, recvq, sendq;
    // With -H there is no heading line, so the first three words are the state, Recv-Q and Send-Q.
    w >> state >> recvq >> sendq;
    EXPECT_EQ(sendq, std::to_string(c.want)) << "asked " << c.asked << ": " << out;
    EXPECT_EQ(h_->server()->removeListener(&a, sizeof(a)), 0);
  }
  brsockaddr_s none = {};
  none.family = BRSOCKET_FAMILY_INET;
  none.addr = htonl(0x7f000002);
  EXPECT_EQ(h_->server()->removeListener(&none, sizeof(none)), BRERR_NOENT);
}

TEST_F(TcpServerTest, ListenerAddressesCountAndExpand) {
  start(4, 5000, Consume::kEchoLines);
  std::string name = "kestrune_tcptest." + std::to_string(getpid());
  // A socket file left by an earlier process with the same id would be in the way of the new one.
  unlink(("/tmp/" + name).c_str());
  ASSERT_EQ(h_->listenLocal(name), 0);
  // A maximum of 0 with null arrays only asks for the count: the loopback listener from start()
  // and the local one.
  EXPECT_EQ(h_->server()->getListenerAddresses(0, nullptr, nullptr), 2);
  brsockaddr_s out[8];
  unsigned lens[8];
  // Each length goes in as the room available in its entry.
  for (unsigned& l : lens) l = sizeof(brsockaddr_s);
  memset(out, 0, sizeof(out));
  ASSERT_EQ(h_->server()->getListenerAddresses(8, out, lens), 2);
  EXPECT_EQ(out[0].family, BRSOCKET_FAMILY_INET);
  EXPECT_EQ(ntohl(out[0].addr), (uint32_t)INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(out[0].port), port_);
  EXPECT_EQ(out[1].family, BRSOCKET_FAMILY_LOCAL);
  EXPECT_EQ(std::string(out[1].name), name) << "a local listener yields its own address";
  EXPECT_EQ(h_->server()->getListenerAddresses(1, out, lens), 1) << "max bounds the count";
  unlink(("/tmp/" + name).c_str());
}

TEST(TcpServerFactories, SlotRules) {
  Shared sh;
  // Declared after sh, so it is destroyed first, while the counters still exist.
  TcpHarness h(4, 1000);
  FakeFactory* a = new FakeFactory(&sh, "a", "A", 1, Consume::kEchoLines);
  FakeFactory* b = new FakeFactory(&sh, "b", "B", 1, Consume::kEchoLines);
  // Position -1 puts a factory first by moving the present first one to a free slot, so it needs
  // both a first factory and a free slot.
  EXPECT_EQ(h.server()->addClientFactory(a, -1), BRERR_BUSY) << "put first on an empty table";
  EXPECT_EQ(h.server()->addClientFactory(a, 0), 0);
  EXPECT_EQ(h.server()->addClientFactory(b, -1), 0);
  EXPECT_EQ(h.server()->removeClientFactory(b), 0);
  EXPECT_EQ(h.server()->removeClientFactory(b), BRERR_NOENT);
  // a holds one slot and these calls fill the others. The same factory may be entered more than
  // once, and a taken position does not stop it from being added.
  for (int i = 1; i < ZVTCPSERVER_MAX_FACTORIES; i++) ASSERT_EQ(h.server()->addClientFactory(b, 3), 0);
  EXPECT_EQ(h.server()->addClientFactory(b, 3), BRERR_BUSY);
  EXPECT_EQ(h.server()->addClientFactory(b, -1), BRERR_BUSY) << "no free slot to move the first to";
  a->dnref();
  b->dnref();
}

// --- the local listener's owner ---------------------------------------------------------

TEST_F(TcpServerTest, LocalListenerServesItsOwnUserOnly) {
  start(4, 5000, Consume::kEchoLines);
  std::string name = "kestrune_tcpuid." + std::to_string(getpid());
  std::string path = "/tmp/" + name;
  unlink(path.c_str());
  ASSERT_EQ(h_->listenLocal(name), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may open the socket file; the rest of the test loosens this on purpose so that
  // the check on the peer's uid stands alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TestClient own = TestClient::local(path);
  ASSERT_TRUE(own.send("HELO own\n"));
  EXPECT_EQ(own.recv(2000, nullptr, "\n"), "ok:HELO own\n");

  if (geteuid() != 0) GTEST_SKIP() << "a second uid needs root";
  // A permissive file must not let a stranger in: the peer's uid decides.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  LogCapture logs;
  int verdict = run_as_user([&] {
    TestClient other = TestClient::local(path);
    if (!other.ok()) return 3;
    other.send("HELO stranger\n");
    bool closed = false;
    // Reads until data, a close or the time limit, so an empty result with closed set means that
    // the server hung up without an answer.
    std::string got = other.recv(3000, &closed);
    if (!got.empty()) return 4;
    return closed ? 0 : 5;
  });
  EXPECT_EQ(verdict, 0) << "3 no connect, 4 answered, 5 left open";
  EXPECT_TRUE(logs.contains("refusing local peer of uid 65534"));
  // The one call is for the line from the test's own user.
  EXPECT_EQ(sh_.notifications.load(), 1) << "not a byte of the stranger's was read";
  unlink(path.c_str());
}

// --- handing the socket over --------------------------------------------------------------

TEST_F(TcpServerTest, ReleasedSocketComesBackAsANewConnection) {
  start(4, 5000, Consume::kRelease);
  unsigned long s = 0;
  EXPECT_EQ(h_->ext()->releaseThreadClientSocket(&s), BRERR_NOENT) << "not on a serving thread";

  TestClient c = TestClient::tcp(port_);
  // Both lines arrive in one send, and "HELO" is answered before the socket is handed over, which
  // fixes the order of the two replies.
  ASSERT_TRUE(c.send("HELO\nrelease\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "released\n"), "ok:HELO\nreleased\n");
  // The client can see "released" before the socket has been returned, so this waits for the
  // return before sending more.
  EXPECT_TRUE(eventually([&] { return sh_.returnResult.load() == 0; }, 2000));
  EXPECT_EQ(sh_.releaseResult.load(), 0);
  // Recognised again from its next bytes, by a new protocol object.
  ASSERT_TRUE(c.send("HELO back\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "\n"), "ok:HELO back\n");
  // The second protocol object shows that the returned socket was treated as a new connection and
  // not resumed.
  EXPECT_EQ(sh_.clients.load(), 2);
  EXPECT_TRUE(eventually([&] { return h_->server()->getNumOpenConnections() == 1; }, 2000))
      << "the released record went back to the free list";
}

TEST_F(TcpServerTest, ReturnedSocketBeyondTheLimitStaysWithTheCaller) {
  // With a single record, held by c, there is none left for a returned socket.
  start(1, 5000, Consume::kEchoLines);
  TestClient c = TestClient::tcp(port_);
  ASSERT_TRUE(c.send("HELO\n"));
  EXPECT_EQ(c.recv(2000, nullptr, "\n"), "ok:HELO\n");
  TestClient other = TestClient::tcp(port_);  // closed at once: the record is taken
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(h_->ext()->returnClientSocket((unsigned long)pair[0]), BRERR_NOSPACE);
  // F_GETFD succeeds only on an open descriptor. After a refusal the caller still owns the socket,
  // so the test closes it itself.
  EXPECT_EQ(fcntl(pair[0], F_GETFD) >= 0, true) << "the socket stays open for its owner";
  close(pair[0]);
  close(pair[1]);
}

// --- stream connections ---------------------------------------------------------------------

TEST_F(TcpServerTest, StreamConnectionIsRecognisedFromWhatTheStreamHolds) {
  start(4, 5000, Consume::kEchoLines, 10);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  IZVStream* stream = nullptr;
  ASSERT_EQ(ZVStream__newForSocket(&stream, (unsigned long)pair[0], ZVSTREAM_READ | ZVSTREAM_WRITE), 0);
  // createNewClient below waits on the stream for enough bytes, so the second half has to come
  // from another thread.
  std::thread writer([&] {
    ::send(pair[1], "HELO", 4, 0);
    brthread__sleep(30);
    ::send(pair[1], " 123456\n", 8, 0);  // a factory that needs 10 bytes reads on
  });
  IZVTCPServerClient* client = nullptr;
  EXPECT_EQ(h_->server()->createNewClient(&client, (unsigned long)pair[0], stream), 0);
  writer.join();
  ASSERT_NE(client, nullptr);
  // The first 4 bytes were too few; with the next 8 there are 12, and the protocol object is given
  // all of them, including those read for the check.
  EXPECT_EQ(factory_->streamBytes, "HELO 123456\n");
  client->dnref();
  ::send(pair[1], "XYZW 123456\n", 12, 0);
  IZVTCPServerClient* none = nullptr;
  // Again 12 bytes, enough for the factory to decide, but the prefix is wrong: the call fails and
  // leaves the output null.
  EXPECT_EQ(h_->server()->createNewClient(&none, (unsigned long)pair[0], stream), BRERR_INVAL);
  EXPECT_EQ(none, nullptr);
  stream->dnref();
  close(pair[1]);
}

// --- diagnostics page -------------------------------------------------------------------------

namespace {

// Records what a provider writes, one token per helper call.
class RecordingDiag : public ZVObjBase<IZVDiag> {
 public:
  std::string page;
  const char* getURLBase(ZVDiagWebData_s*) override { return "/"; }
  brerror_t outputHTMLHeader(ZVDiagWebData_s*, const char* title) override {
    page += std::string("[header ") + title + "]";
    return 0;
  }
  brerror_t outputHTMLFooter(ZVDiagWebData_s*) override {
    page += "[footer]";
    return 0;
  }
  brerror_t outputSubsectStart(ZVDiagWebData_s*, const char* title) override {
    page += std::string("[sub ") + title + "]";
    return 0;
  }
  brerror_t outputSubsectEnd(ZVDiagWebData_s*) override {
    page += "[/sub]";
    return 0;
  }
  brerror_t outputTableStart(ZVDiagWebData_s*, ...) override;
  brerror_t outputTableEnd(ZVDiagWebData_s*) override {
    page += "[/table]";
    return 0;
  }
  void trHeader(ZVDiagWebData_s*, const char* text) override { page += std::string("[th ") + text + "]"; }
  // A cell that ends its row adds a newline, so the expected strings below contain "]\n" exactly
  // where a row ends.
  brerror_t tdData(ZVDiagWebData_s*, const char* text, int endRow) override {
    page += std::string("[td ") + text + (endRow ? "]\n" : "]");
    return 0;
  }

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }
};

// The headings are read as strings up to a null pointer, so a caller has to end the list with one.
// They are joined by spaces, and the recorded token does not show where one heading ends and the
// next begins.
brerror_t RecordingDiag::outputTableStart(ZVDiagWebData_s* data, ...) {
  va_list ap;
  va_start(ap, data);
  page += "[table";
  for (const char* t = va_arg(ap, const char*); t != nullptr; t = va_arg(ap, const char*)) page += std::string(" ") + t;
  va_end(ap);
  page += "]";
  return 0;
}

class NamedPage : public ZVObjBase<IZVDiagWebUI> {
 public:
  explicit NamedPage(const char* id) : id_(id) {}
  const char* getDiagID() override { return id_; }
  brerror_t handleDiagWebUI(ZVDiagWebData_s*) override { return 0; }

 protected:
  void* ifcfor(zvtype_t) override { return nullptr; }

 private:
  const char* id_;
};

}  // namespace

TEST(TcpServerDiag, PageRegistersWhileRunningAndShowsConnections) {
  Shared sh;
  std::unique_ptr<TcpHarness> h(new TcpHarness(4, 5000, "TCP-DIAGTEST"));
  FakeFactory* f = new FakeFactory(&sh, "fake", "HELO", 4, Consume::kEchoLines);
  ASSERT_EQ(h->server()->addClientFactory(f, 0), BRERR_NONE);
  f->dnref();
  uint16_t port = h->listenLoopback();
  // Differs from the server's id only in case, to show that ids are compared without regard to it.
  NamedPage* same = new NamedPage("tcp-diagtest");
  ASSERT_EQ(h->server()->startupServer(), 0);
  EXPECT_EQ(ZVDiag__registerWebUI(same), BRERR_BUSY) << "the server holds its id, in any case";

  IZVDiagWebUI* ui = nullptr;
  ASSERT_EQ(h->server()->getifc(ZVTYPE_IID_IZVDIAGWEBUI, (void**)&ui), 0);
  EXPECT_STREQ(ui->getDiagID(), "TCP-DIAGTEST");
  TestClient c = TestClient::tcp(port);
  ASSERT_TRUE(c.send("HELO\n"));
  // The answer proves that the connection was recognised before the page is drawn, since the page
  // is expected to name its type.
  c.recv(2000, nullptr, "\n");
  RecordingDiag* diag = new RecordingDiag;
  ZVDiagWebData_s data = {};
  data.diag = diag;
  EXPECT_EQ(ui->handleDiagWebUI(&data), 0);
  // Stops at the opening bracket, because what follows the port there is not checked.
  std::string want_head = "[header TCP-DIAGTEST][sub Current Configuration][table][th Listeners][td 127.0.0.1:" +
                          std::to_string(port) + " (";
  EXPECT_EQ(diag->page.compare(0, want_head.size(), want_head), 0) << diag->page;
  EXPECT_NE(diag->page.find("[th Factories][td fake]\n[th Clients][td 1 of 4]\n[/table][/sub]"), std::string::npos)
      << diag->page;
  EXPECT_NE(diag->page.find("[sub Client Details][table Client Address Type Socket On Thread][td 127.0.0.1:"),
            std::string::npos)
      << diag->page;
  EXPECT_NE(diag->page.find("][td fake][td "), std::string::npos) << diag->page;
  // The three closing tokens have 8, 6 and 8 characters, 22 together; change the number along with
  // the text.
  EXPECT_EQ(diag->page.substr(diag->page.size() - 22), "[/table][/sub][footer]") << diag->page;
  diag->dnref();
  ui->dnref();

  ASSERT_EQ(h->server()->shutdownServer(), BRERR_NONE);
  // The same object that was refused while the server ran is accepted now, so the id is free
  // again.
  EXPECT_EQ(ZVDiag__registerWebUI(same), 0) << "shutdown unregistered the page";
  EXPECT_EQ(ZVDiag__unregisterWebUI(same), 0);
  same->dnref();
  h.reset();
}
