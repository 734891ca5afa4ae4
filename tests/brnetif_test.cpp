/*
 * Compares the interface listing and the expansion of wildcard bind addresses with what the
 * system's own tools report. The helpers turn the output of ip, the sysfs files and the returned
 * records into the same plain text, so that both sides can be compared as strings. Tests that read
 * the host's real interfaces take their expected values from it at run time. Those that need a
 * known layout build it in a child network namespace, where the body returns a text naming each
 * mismatch, empty when there is none.
 */
#include "brnetif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

namespace {

// Returns what the command printed. The exit status is dropped, and a command that cannot be
// started gives an empty string, so callers see both kinds of failure as missing output.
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
  // Family 0 marks an address that is not there. It becomes the empty text that IpAddr also uses
  // for a missing broadcast.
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
  // brd holds the broadcast address or, on a point-to-point link, the peer. It stays empty when ip
  // prints neither.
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
    // An address printed without a prefix is a single host, so it gets the full 32-bit mask.
    a.mask = prefix_mask(slash == std::string::npos ? 32 : atoi(cidr.c_str() + slash + 1));
    while (w >> word)
      if (word == "brd" || word == "peer") w >> a.brd;
    // A peer is printed with its prefix length, which the record's address does not have.
    if (a.brd.find('/') != std::string::npos) a.brd = a.brd.substr(0, a.brd.find('/'));
    out.push_back(a);
  }
  return out;
}

// Takes the word after the first "dev", so "default via G dev eth0" gives "eth0". With several
// default routes the first one printed wins; with none the result is empty.
std::string default_dev() {
  std::istringstream w(run("ip route show default"));
  std::string word;
  while (w >> word)
    if (word == "dev" && (w >> word)) return word;
  return "";
}

// An interface without the file gives an empty string, since the error text is discarded. The
// newline is cut so that the result compares equal to hw_text().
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

  // Multisets leave the order out of this comparison but still notice a record that is missing or
  // listed twice.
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
    // Without a default route nothing is moved to the front, so the records can be compared one by
    // one with ip's order.
    for (int i = 0; i < n; i++) EXPECT_EQ(std::string(recs[i].name), want[i].dev) << "system order kept";
  }
  std::set<std::string> seen;
  for (int i = 0; i < n; i++) {
    std::string name = recs[i].name;
    EXPECT_EQ((recs[i].kind & BRNETIF_LOOPBACK) != 0, name == "lo") << name;
    // An interface with several addresses has several records, and only its first one carries the
    // hardware address. Later ones are skipped here.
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
  // With no capacity the result is 0 and the null array is not written, yet each address is still
  // visited and logged.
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
    // rfind with position 0 can match only at the start, so this tests the prefix.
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
  in_child_namespace(CLONE_NEWNET, "ip link set lo up && ip addr add 127.0.0.2/8 dev lo", [] {
    std::string out;
    LogCapture logs;
    brnetif_s recs[4];
    // The fill makes untouched bytes recognisable: a field still reading 0xEE afterwards was never
    // written.
    memset(recs, 0xEE, sizeof(recs));  // only the hardware address is left alone
    brerror_t n = brnetif__getInterfaces(recs, 4);
    if (n != 2) out += "count " + std::to_string(n) + "; ";
    if (!logs.contains("Failed to get default route interface: 0")) out += "no warning; ";
    if (n == 2) {
      if (std::string(recs[0].name) != "lo" || std::string(recs[1].name) != "lo") out += "names; ";
      if (dotted(recs[0].address) != "127.0.0.1" || dotted(recs[1].address) != "127.0.0.2") out += "order; ";
      // The first record gets the loopback's all-zero hardware address, while the second keeps the
      // fill because it repeats the same interface.
      if (hw_text(recs[0].hwaddr) != "00:00:00:00:00:00") out += "first hw " + hw_text(recs[0].hwaddr) + "; ";
      if (hw_text(recs[1].hwaddr) != "ee:ee:ee:ee:ee:ee") out += "second hw written; ";
      if (recs[1].kind != BRNETIF_LOOPBACK) out += "kind; ";
      // The name is far shorter than the field, so a zero at index 63 shows that the padding
      // reached that far over the fill.
      if (recs[0].name[63] != 0) out += "name not padded; ";
    }
    return out;
  });
}

namespace {

// Port and address are stored in network byte order. expand_text() turns the port back before
// printing it.
brsockaddr_s inet_addr_port(const char* ip, uint16_t port) {
  brsockaddr_s a = {};
  a.family = BRSOCKET_FAMILY_INET;
  a.port = htons(port);
  inet_pton(AF_INET, ip, &a.addr);
  return a;
}

// The expansion as "ip:port" texts, in order.
std::string expand_text(const brsockaddr_s& bind, unsigned max, unsigned mask, int* count) {
  // The arrays hold 16 entries, so callers must not pass a larger max.
  brsockaddr_s out[16];
  unsigned lens[16];
  memset(out, 0, sizeof(out));
  // Each length goes in as the room for its entry and comes back as the bytes written, so it has
  // to be set before the call.
  for (unsigned& l : lens) l = sizeof(brsockaddr_s);
  *count = brnetif__expandBind(&bind, sizeof(bind), max, out, lens, mask);
  std::string s;
  for (int i = 0; i < *count && i < 16; i++) {
    if (lens[i] != sizeof(brsockaddr_s)) s += "[len " + std::to_string(lens[i]) + "]";
    s += dotted(out[i]) + ":" + std::to_string(ntohs(out[i].port)) + " ";
  }
  return s;
}

}  // namespace

// A wildcard listener on a machine with a loopback, an Ethernet address and
// a VPN (point-to-point) address.
TEST(BrNetif, ExpandBindKeepsOrdinaryInterfacesAndAsksForSpecialOnes) {
  in_child_namespace(CLONE_NEWNET,
      "ip link set lo up && ip link add eth7 type bridge && ip addr add 10.1.2.3/24 dev eth7 && "
      "ip link set eth7 up && ip tuntap add dev tun7 mode tun && "
      "ip addr add 10.8.0.1 peer 10.8.0.2 dev tun7 && ip link set tun7 up",
      [] {
        std::string out;
        struct Case {
          unsigned mask;
          std::multiset<std::string> want;
        } cases[] = {
            {0, {"10.1.2.3:8080"}},
            {BRNETIF_LOOPBACK, {"10.1.2.3:8080", "127.0.0.1:8080"}},
            {BRNETIF_POINTTOPOINT, {"10.1.2.3:8080", "10.8.0.1:8080"}},
            {BRNETIF_LOOPBACK | BRNETIF_POINTTOPOINT, {"10.1.2.3:8080", "127.0.0.1:8080", "10.8.0.1:8080"}},
            {0xfffffff0u, {"10.1.2.3:8080"}},  // only the two low bits count
        };
        brsockaddr_s any = inet_addr_port("0.0.0.0", 8080);
        for (const Case& c : cases) {
          int n = 0;
          std::istringstream words(expand_text(any, 16, c.mask, &n));
          std::multiset<std::string> got;
          std::string w;
          while (words >> w) got.insert(w);
          // str() still gives the whole text after the words have been read from it, so the
          // message shows the full expansion.
          if (got != c.want || n != (int)c.want.size())
            out += "mask " + std::to_string(c.mask) + " gave " + words.str() + "; ";
          // Null output arrays ask for the count alone, and then a max of 0 does not limit the
          // answer.
          if (brnetif__expandBind(&any, sizeof(any), 0, nullptr, nullptr, c.mask) != (int)c.want.size())
            out += "count of mask " + std::to_string(c.mask) + "; ";
        }
        int n = 0;
        // Mask 3 asks for both special kinds, which makes three candidates here, and max 1 must
        // stop after the first.
        std::string one = expand_text(any, 1, 3, &n);
        if (n != 1) out += "max 1 wrote " + std::to_string(n) + "; ";
        return out;
      });
}

TEST(BrNetif, ExpandBindPassesOtherAddressesThrough) {
  int n = 0;
  EXPECT_EQ(expand_text(inet_addr_port("192.168.1.5", 80), 4, 0, &n), "192.168.1.5:80 ");
  EXPECT_EQ(n, 1);
  brsockaddr_s one = inet_addr_port("192.168.1.5", 80);
  EXPECT_EQ(brnetif__expandBind(&one, sizeof(one), 0, nullptr, nullptr, 0), 1);
  brsockaddr_s out[1];
  unsigned len = sizeof(out[0]);
  // The same max of 0 as above, but with real arrays it means that nothing may be written.
  EXPECT_EQ(brnetif__expandBind(&one, sizeof(one), 0, out, &len, 0), 0) << "max 0";

  brsockaddr_s local = {};
  local.family = BRSOCKET_FAMILY_LOCAL;
  strcpy(local.name, "xqxmon.1000");
  memset(out, 0, sizeof(out));
  len = 8;  // a short capacity bounds the copy
  EXPECT_EQ(brnetif__expandBind(&local, sizeof(local), 1, out, &len, 0), 1);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(memcmp(&out[0], &local, 8), 0);
  // The source has '.' at this index and the output was cleared, so a copy running past 8 bytes
  // would leave a non-zero value here.
  EXPECT_EQ(out[0].name[6], 0) << "nothing past the capacity";
}

TEST(BrNetif, ExpandBindConsidersTheFirstTenAddressesOnly) {
  in_child_namespace(CLONE_NEWNET,
      "ip link set lo up && ip link add eth7 type bridge && ip link set eth7 up && "
      "for i in $(seq 1 12); do ip addr add 10.9.0.$i/24 dev eth7 || exit 1; done",
      [] {
        std::string out;
        brsockaddr_s any = inet_addr_port("0.0.0.0", 1);
        // The loopback (first interface, no default route) and twelve
        // ordinary addresses: ten are considered, the loopback's among them.
        int with_lo = brnetif__expandBind(&any, sizeof(any), 0, nullptr, nullptr, BRNETIF_LOOPBACK);
        if (with_lo != 10) out += "with loopback " + std::to_string(with_lo) + "; ";
        // The limit applies before the mask: the loopback uses up one of the ten places even when
        // it is not wanted, which leaves nine of the twelve ordinary addresses.
        int without = brnetif__expandBind(&any, sizeof(any), 0, nullptr, nullptr, 0);
        if (without != 9) out += "without loopback " + std::to_string(without) + "; ";
        return out;
      });
}
