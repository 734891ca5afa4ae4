// The application's socket over real local sockets in a private folder of
// the test: requests travel whole, a second listener finds the first, a
// stale file is replaced, and peers that are not the user get nothing.
#include "kestrunesock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "childprocess.h"
#include "kestrunesocktest.h"
#include "pyoracle.h"
#include "runasuser.h"
#include "tcpharness.h"
#include "testsupport.h"

namespace {

kestrunesock_request_s request(kestrunesock_verb_e verb, std::vector<std::string> urls = {}) {
  kestrunesock_request_s r;
  r.verb = verb;
  r.urls = std::move(urls);
  return r;
}

TEST(KestruneSockWire, RequestsRoundTripAndMalformedTextIsRefused) {
  const kestrunesock_request_s good[] = {
      request(KESTRUNESOCK_REOPEN),
      request(KESTRUNESOCK_SHOWPREFERENCES),
      request(KESTRUNESOCK_QUIT),
      request(KESTRUNESOCK_IMPORT, {"file:///home/u/a%20b.jpg", "file:///home/u/c.jpg"}),
  };
  for (const auto& g : good) {
    std::string text;
    ASSERT_EQ(kestrunesock__encode(&text, g), BRERR_NONE);
    kestrunesock_request_s back;
    ASSERT_EQ(kestrunesock__parse(&back, text.data(), text.size()), BRERR_NONE) << text;
    EXPECT_EQ(back.verb, g.verb) << text;
    EXPECT_EQ(back.urls, g.urls) << text;
  }
  // Blank lines and a last line without its end are taken as written.
  kestrunesock_request_s r;
  const std::string loose = "import\n\nfile:///a\nfile:///b";
  ASSERT_EQ(kestrunesock__parse(&r, loose.data(), loose.size()), BRERR_NONE);
  EXPECT_EQ(r.urls, (std::vector<std::string>{"file:///a", "file:///b"}));

  const std::string bad[] = {
      "",
      "\n\n",
      "Reopen\n",
      "reopen now\n",
      "quit\nfile:///a\n",           // only import carries addresses
      "import\n",                    // an import of nothing
      "import\nhttp://host/a\n",     // not a local file
      "import\n/home/u/a.jpg\n",     // a path, not an address
      "import\nfile://\n",           // no path at all
      "import\nfile:///a\rb\n",      // a control character
      std::string("import\nfile:///a\0b\n", 19),
      "import\n" + std::string(KESTRUNESOCK_MAX_REQUEST, 'f'),
  };
  for (const std::string& b : bad) {
    kestrunesock_request_s untouched = request(KESTRUNESOCK_QUIT);
    EXPECT_EQ(kestrunesock__parse(&untouched, b.data(), b.size()), BRERR_INVAL) << b.substr(0, 40);
    EXPECT_EQ(untouched.verb, KESTRUNESOCK_QUIT);
    EXPECT_TRUE(untouched.urls.empty());
  }
  std::string out = "kept";
  EXPECT_EQ(kestrunesock__encode(&out, request(KESTRUNESOCK_IMPORT)), BRERR_INVAL);
  EXPECT_EQ(kestrunesock__encode(&out, request(KESTRUNESOCK_REOPEN, {"file:///a"})), BRERR_INVAL);
  EXPECT_EQ(kestrunesock__encode(&out, request(KESTRUNESOCK_IMPORT, {"file:///a\nquit"})), BRERR_INVAL);
  EXPECT_EQ(out, "kept");
}

// Python's own file-address form is the oracle.
TEST(KestruneSockWire, FileAddressesAreAbsoluteAndEncoded) {
  ScratchFolder dir("ksockurl", true);
  ASSERT_FALSE(dir.path().empty());
  const char* names[] = {"plain.jpg", "with blank.jpg", "per%cent#and?.jpg", "caf\xc3\xa9.jpg"};
  std::string script = "import pathlib\n";
  std::string mine;
  for (const char* n : names) {
    ASSERT_TRUE(dir.touch(n));
    std::string url;
    ASSERT_EQ(kestrunesock__fileURL(&url, dir.at(n).c_str()), BRERR_NONE) << n;
    mine += url + "\n";
    script += "print(pathlib.Path('" + dir.at(n) + "').as_uri())\n";
  }
  EXPECT_EQ(mine, run_python(script));
  // A relative path is taken from the working folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string url;
  EXPECT_EQ(kestrunesock__fileURL(&url, "./plain.jpg"), BRERR_NONE);
  EXPECT_EQ(url, "file://" + dir.at("plain.jpg"));
  ASSERT_EQ(chdir(cwd), 0);
  url = "kept";
  EXPECT_EQ(kestrunesock__fileURL(&url, dir.at("missing.jpg").c_str()), BRERR_NOENT);
  EXPECT_EQ(url, "kept");
}

class KestruneSock : public ::testing::Test {
 protected:
  KestruneSock() : sock_("ksock"), run_(sock_.run()) {}
  std::string socketFile() const { return sock_.socketFile(); }
  brerror_t serve(kestrunesock_request_s* out, brsocket_t l) { return kestrunesocktest_serve(out, l); }
  // A client sends want and the listener l takes it whole.
  void expectTaken(brsocket_t l, const kestrunesock_request_s& want) {
    brerror_t sent = BRERR_UNSPECIFIED;
    std::thread client([&] { sent = kestrunesock__send(want); });
    kestrunesock_request_s got;
    EXPECT_EQ(serve(&got, l), BRERR_NONE);
    client.join();
    EXPECT_EQ(sent, BRERR_NONE);
    EXPECT_EQ(got.verb, want.verb);
    EXPECT_EQ(got.urls, want.urls);
  }

  KestruneSockScope sock_;
  const ScratchFolder& run_;
};

TEST_F(KestruneSock, RequestsReachTheListenerWhole) {
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  struct stat st;
  ASSERT_EQ(lstat(socketFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(run_.at("kestrune").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  kestrunesock_request_s none;
  EXPECT_EQ(kestrunesock__serveOne(&none, l), BRERR_TIMEDOUT);

  std::vector<std::string> many;
  for (int i = 0; i < 300; i++) many.push_back("file:///photos/trip/" + std::to_string(i) + "%20x.jpg");
  const kestrunesock_request_s sent[] = {request(KESTRUNESOCK_REOPEN), request(KESTRUNESOCK_IMPORT, many),
                                         request(KESTRUNESOCK_QUIT)};
  for (const auto& want : sent) expectTaken(l, want);

  // A second application finds the first and leaves its socket alone.
  brsocket_t second = BRSOCKET_INVALID;
  EXPECT_EQ(kestrunesock__listen(&second), BRERR_EXISTS);
  EXPECT_EQ(second, BRSOCKET_INVALID);
  EXPECT_EQ(access(socketFile().c_str(), F_OK), 0);

  kestrunesock__unlisten(l);
  EXPECT_NE(access(socketFile().c_str(), F_OK), 0);
  EXPECT_EQ(kestrunesock__send(request(KESTRUNESOCK_REOPEN)), BRERR_NOENT);
}

// A malformed request is answered "refused"; the client hears it.
TEST_F(KestruneSock, AMalformedRequestIsRefusedAndTheClientHearsIt) {
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  const std::string texts[] = {"launch\n", "import\n" + std::string(KESTRUNESOCK_MAX_REQUEST + 10, 'x')};
  for (const std::string& text : texts) {
    std::string answer;
    std::thread client([&] {
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      snprintf(un.sun_path, sizeof un.sun_path, "%s", socketFile().c_str());
      if (connect(s, (sockaddr*)&un, sizeof un) == 0) {
        // The server may stop reading at its limit and answer early.
        (void)!write(s, text.data(), text.size());
        shutdown(s, SHUT_WR);
        char buf[64];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0) answer.append(buf, (size_t)n);
      }
      close(s);
    });
    kestrunesock_request_s got = request(KESTRUNESOCK_QUIT);
    EXPECT_EQ(serve(&got, l), BRERR_INVAL);
    client.join();
    EXPECT_EQ(answer, "refused\n");
    EXPECT_EQ(got.verb, KESTRUNESOCK_QUIT);
  }
  kestrunesock__unlisten(l);
}

// The file of an application that died: the client sees no application,
// the next listener takes the name over.
TEST_F(KestruneSock, AStaleSocketFileIsTakenOver) {
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  ASSERT_EQ(brsocket_close(l), BRERR_NONE);  // dies without removing its file
  ASSERT_EQ(access(socketFile().c_str(), F_OK), 0);
  EXPECT_EQ(kestrunesock__send(request(KESTRUNESOCK_REOPEN)), BRERR_NOENT);
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  expectTaken(l, request(KESTRUNESOCK_SHOWPREFERENCES));
  kestrunesock__unlisten(l);
}

// Another application that has taken the name and bound, but not yet
// listens (here a Python peer stopped in that gap), keeps it: nothing
// answers, yet its file is not taken over until it is gone.
TEST_F(KestruneSock, AnApplicationStillStartingKeepsTheName) {
  ASSERT_EQ(mkdir(run_.at("kestrune").c_str(), 0700), 0);
  const std::string file = socketFile();
  {
    ChildProcess starting("exec python3 -c 'import fcntl, socket, sys, time\n"
                          "l = open(sys.argv[1] + \".lock\", \"a\")\n"
                          "fcntl.flock(l, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                          "s = socket.socket(socket.AF_UNIX)\n"
                          "s.bind(sys.argv[1])\n"
                          "print(\"bound\", flush=True)\n"
                          "time.sleep(60)' '" + file + "'",
                          "bound");
    ASSERT_EQ(starting.lines().back(), "bound");
    EXPECT_EQ(kestrunesock__send(request(KESTRUNESOCK_REOPEN)), BRERR_NOENT);
    brsocket_t l = BRSOCKET_INVALID;
    EXPECT_EQ(kestrunesock__listen(&l), BRERR_EXISTS);
    EXPECT_EQ(l, BRSOCKET_INVALID);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  // Gone without its clean-up: the name is free and its file stale.
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  expectTaken(l, request(KESTRUNESOCK_QUIT));
  kestrunesock__unlisten(l);
}

// A listener that never took the name's lock (an older application) answers
// there: the refused listen leaves the lock free, so that once the other
// ends a later start can take the name.
TEST_F(KestruneSock, ARefusedListenGivesTheNameBack) {
  ASSERT_EQ(mkdir(run_.at("kestrune").c_str(), 0700), 0);
  int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", socketFile().c_str());
  ASSERT_EQ(bind(other, (sockaddr*)&un, sizeof un), 0);
  ASSERT_EQ(listen(other, 4), 0);
  brsocket_t l = BRSOCKET_INVALID;
  EXPECT_EQ(kestrunesock__listen(&l), BRERR_EXISTS);
  int lock = open((socketFile() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "the refused listen kept the lock";
  close(lock);
  close(other);
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  expectTaken(l, request(KESTRUNESOCK_REOPEN));
  kestrunesock__unlisten(l);
}

// A folder open to others is never used, for listening or sending.
TEST_F(KestruneSock, AnOpenFolderIsRefused) {
  ASSERT_EQ(mkdir(run_.at("kestrune").c_str(), 0700), 0);
  ASSERT_EQ(chmod(run_.at("kestrune").c_str(), 0777), 0);
  brsocket_t l = BRSOCKET_INVALID;
  EXPECT_EQ(kestrunesock__listen(&l), BRERR_NOTAUTH);
  EXPECT_EQ(kestrunesock__send(request(KESTRUNESOCK_QUIT)), BRERR_NOTAUTH);
  EXPECT_NE(access(socketFile().c_str(), F_OK), 0);
}

// Another uid that reaches the socket (the folder opened to it by hand) is
// closed without an answer and its request never taken.
TEST_F(KestruneSock, APeerOfAnotherUidGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second uid";
  brsocket_t l = BRSOCKET_INVALID;
  ASSERT_EQ(kestrunesock__listen(&l), BRERR_NONE);
  ASSERT_EQ(chmod(run_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(run_.at("kestrune").c_str(), 0711), 0);
  ASSERT_EQ(chmod(socketFile().c_str(), 0666), 0);
  const std::string path = socketFile();  // the child has another pid
  kestrunesock_request_s got = request(KESTRUNESOCK_REOPEN);
  brerror_t rc = BRERR_UNSPECIFIED;
  std::thread server([&] { rc = serve(&got, l); });
  // 0: closed without an answer; 1: answered; 3: could not connect.
  int seen = run_as_user([&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    if (connect(s, (sockaddr*)&un, sizeof un) != 0) return 3;
    // The server may have closed already: a refusal, not a SIGPIPE.
    (void)!send(s, "quit\n", 5, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    char buf[16];
    return read(s, buf, sizeof buf) > 0 ? 1 : 0;
  });
  server.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(rc, BRERR_NOTAUTH);
  EXPECT_EQ(got.verb, KESTRUNESOCK_REOPEN);
  chmod(run_.at("kestrune").c_str(), 0700);
  kestrunesock__unlisten(l);
}

}  // namespace
