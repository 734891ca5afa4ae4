#include "brnetif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

std::string dotted(const brsockaddr_s& a) {
  if (a.family == 0) return "";
  char buf[32];
  in_addr in;
  in.s_addr = a.addr;
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

std::string prefix_mask(int bits) {
  uint32_t m = bits == 0 ? 0 : htonl(0xffffffffu << (32 - bits));
  brsockaddr_s a = {};
  a.family = BRSOCKET_FAMILY_INET;
  a.addr = m;
  return dotted(a);
}

// One line of `ip -4 -o addr show up`: "1: lo    inet 127.0.0.1/8 [brd B] scope ..."
struct IpAddr {
  std::string dev, addr, mask, brd;
};

std::vector<IpAddr> ip_addresses() {
  std::vector<IpAddr> out;
  std::istringstream lines(run("ip -4 -o addr show up"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string idx, dev, inet, cidr, word;
    w >> idx >> dev >> inet >> cidr;
    IpAddr a;
    a.dev = dev;
    size_t slash = cidr.find('/');
    a.addr = cidr.substr(0, slash);
    a.mask = prefix_mask(slash == std::string::npos ? 32 : atoi(cidr.c_str() + slash + 1));
    while (w >> word)
      if (word == "brd" || word == "peer") w >> a.brd;
    if (a.brd.find('/') != std::string::npos) a.brd = a.brd.substr(0, a.brd.find('/'));
    out.push_back(a);
  }
  return out;
}

std::string default_dev() {
  std::istringstream w(run("ip route show default"));
  std::string word;
  while (w >> word)
    if (word == "dev" && (w >> word)) return word;
  return "";
}

std::string sysfs_hw(const std::string& dev) {
  std::string s = run("cat /sys/class/net/" + dev + "/address 2>/dev/null");
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

std::string hw_text(const uint8_t* hw) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  return buf;
}

}  // namespace

TEST(BrNetif, MatchesTheSystemListWithDefaultRouteFirst) {
  std::vector<IpAddr> want = ip_addresses();
  ASSERT_FALSE(want.empty()) << "ip gave no addresses";
  brnetif_s recs[64];
  memset(recs, 0, sizeof(recs));
  brerror_t n = brnetif__getInterfaces(recs, 64);
  ASSERT_EQ(n, (int)want.size());

  std::multiset<std::string> got_set, want_set;
  for (const IpAddr& a : want) want_set.insert(a.dev + " " + a.addr + " " + a.mask + " " + a.brd);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(recs[i].address.family, BRSOCKET_FAMILY_INET);
    EXPECT_EQ(recs[i].address.port, 0);
    got_set.insert(std::string(recs[i].name) + " " + dotted(recs[i].address) + " " +
                   dotted(recs[i].netmask) + " " + dotted(recs[i].broadcast));
  }
  EXPECT_EQ(got_set, want_set);

  std::string def = default_dev();
  if (!def.empty()) {
    EXPECT_EQ(std::string(recs[0].name), def);
  } else {
    for (int i = 0; i < n; i++) EXPECT_EQ(std::string(recs[i].name), want[i].dev) << "system order kept";
  }
  std::set<std::string> seen;
  for (int i = 0; i < n; i++) {
    std::string name = recs[i].name;
    EXPECT_EQ((recs[i].kind & BRNETIF_LOOPBACK) != 0, name == "lo") << name;
    if (!seen.insert(name).second) continue;
    std::string hw = sysfs_hw(name);
    if (!hw.empty()) {
      EXPECT_EQ(hw_text(recs[i].hwaddr), hw) << name;
    }
  }
}

TEST(BrNetif, NoRoomLogsEveryAddress) {
  size_t count = ip_addresses().size();
  Verbosity v(32);
  LogCapture logs;
  EXPECT_EQ(brnetif__getInterfaces(nullptr, 0), 0);
  size_t noroom = 0;
  for (const LogLine& l : logs.lines()) {
    if (l.text == "    -- No room for address\n") noroom++;
    EXPECT_EQ(l.domain, "BRNETIF");
  }
  EXPECT_EQ(noroom, count);

  brnetif_s one[1];
  memset(one, 0, sizeof(one));
  EXPECT_EQ(brnetif__getInterfaces(one, 1), 1);
  // Places go in the system's order; a default interface found after the
  // array is full has no room.
  EXPECT_EQ(std::string(one[0].name), ip_addresses()[0].dev);
}

TEST(BrNetif, LogInterfacesWritesOneLinePerEntry) {
  Verbosity v(8);
  LogCapture logs;
  brnetif__logInterfaces(8);
  size_t v4 = 0;
  bool hw = false;
  for (const LogLine& l : logs.lines()) {
    EXPECT_EQ(l.text.rfind("IF: ", 0), 0u) << l.text;
    if (l.text.find("IPV4: ") != std::string::npos) v4++;
    if (l.text.find("HW  : ") != std::string::npos) hw = true;
  }
  EXPECT_GE(v4, ip_addresses().size());
  EXPECT_TRUE(hw) << "link-level entries are described";
}

// In a fresh network namespace: only a loopback with two addresses and no
// default route.
TEST(BrNetif, TwoAddressesNoDefaultRoute) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (system("ip link set lo up && ip addr add 127.0.0.2/8 dev lo") != 0) _exit(77);
    std::string out;
    LogCapture logs;
    brnetif_s recs[4];
    memset(recs, 0xEE, sizeof(recs));  // only the hardware address is left alone
    brerror_t n = brnetif__getInterfaces(recs, 4);
    if (n != 2) out += "count " + std::to_string(n) + "; ";
    if (!logs.contains("Failed to get default route interface: 0")) out += "no warning; ";
    if (n == 2) {
      if (std::string(recs[0].name) != "lo" || std::string(recs[1].name) != "lo") out += "names; ";
      if (dotted(recs[0].address) != "127.0.0.1" || dotted(recs[1].address) != "127.0.0.2") out += "order; ";
      if (hw_text(recs[0].hwaddr) != "00:00:00:00:00:00") out += "first hw " + hw_text(recs[0].hwaddr) + "; ";
      if (hw_text(recs[1].hwaddr) != "ee:ee:ee:ee:ee:ee") out += "second hw written; ";
      if (recs[1].kind != BRNETIF_LOOPBACK) out += "kind; ";
      if (recs[0].name[63] != 0) out += "name not padded; ";
    }
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, (size_t)k);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a network namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "");
}
