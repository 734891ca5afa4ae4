// A scripted TCP peer on 127.0.0.1 (an ephemeral port): a thread accepts
// connections one after the other and runs the test's handler on each, so a
// test can answer with exact bytes, stall, close early or count connections.
#ifndef TESTS_LOOPBACKPEER_H
#define TESTS_LOOPBACKPEER_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// From here on the kernel refuses every fcntl(F_SETFL) that turns on
// O_NONBLOCK in this (single-threaded, forked) process: the one failure of
// the socket layer's non-blocking switch a test can cause on a real socket
// (a client under test then meets it while connecting to a peer below).
inline bool refuseNonBlockingSwitch() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_NONBLOCK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

class LoopbackPeer {
 public:
  // handler(fd, index): index counts accepted connections from 0.  The
  // peer closes fd after the handler returns.  rcvbuf > 0 sets a small
  // receive buffer on every accepted socket.
  using Handler = std::function<void(int fd, int index)>;

  explicit LoopbackPeer(Handler handler, int rcvbuf = 0) : handler_(std::move(handler)) { listen_(rcvbuf); }

  // A peer that answers nothing and holds every accepted connection open
  // until closeHeld or its end, so a test can watch what the client does
  // with its side.
  struct HoldOpen {};
  explicit LoopbackPeer(HoldOpen) : hold_(true) { listen_(0); }

  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : held_)
      if (fd >= 0) close(fd);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Held connections: close the peer's end of connection index.
  void closeHeld(int index) {
    waitConnections(index + 1);
    std::lock_guard<std::mutex> lock(mu_);
    if (index < (int)held_.size() && held_[index] >= 0) {
      close(held_[index]);
      held_[index] = -1;
    }
  }
  // Whether the client has closed its end of held connection index (waits
  // up to timeoutMs for the close to arrive).
  bool clientClosed(int index, int timeoutMs = 2000) {
    if (!waitConnections(index + 1, timeoutMs)) return false;
    int fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (held_[index] < 0) return false;
      fd = held_[index];
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  int port() const { return port_; }
  int connections() const { return accepted_; }
  // Waits up to timeoutMs until n connections have been accepted (and, when
  // held, stored).
  bool waitConnections(int n, int timeoutMs = 5000) {
    for (int waited = 0;; waited += 5) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (accepted_ >= n && (!hold_ || (int)held_.size() >= n)) return true;
      }
      if (waited >= timeoutMs) return false;
      usleep(5000);
    }
  }

 private:
  void listen_(int rcvbuf) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listener_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 64);
    thread_ = std::thread([this] { run(); });
  }

 public:
  // Reads until the bytes hold "\r\n\r\n" (or EOF, or 10 s pass); returns
  // everything read, which may run past the header.
  static std::string readHeader(int fd) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!readSome(fd, &got, 10000)) break;
    }
    return got;
  }
  // Reads until *got holds at least n bytes (or EOF / 10 s).
  static void readAtLeast(int fd, std::string* got, size_t n) {
    while (got->size() < n)
      if (!readSome(fd, got, 10000)) break;
  }
  // Reads until the peer closes (or 10 s pass).
  static std::string readAll(int fd) {
    std::string got;
    while (readSome(fd, &got, 10000)) {
    }
    return got;
  }
  // Appends one read's bytes; false at EOF, error or time-out.
  static bool readSome(int fd, std::string* got, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    got->append(buf, (size_t)n);
    return true;
  }
  static bool sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listener_, NULL, NULL, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (hold_) {
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(fd);
        accepted_++;
        continue;
      }
      int index = accepted_++;
      handler_(fd, index);
      close(fd);
    }
  }

  Handler handler_;
  bool hold_ = false;
  std::mutex mu_;
  std::vector<int> held_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#endif
