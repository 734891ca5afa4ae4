/*
 * Builds a table of IPv4 interface addresses from getifaddrs, using the kernel's routing file to
 * decide which interface goes to the front. brnetif__getInterfaces works in two passes over one
 * list: the first places and fills the IPv4 records, the second adds link-level addresses to the
 * records by name. brnetif__expandBind runs on top of it, with brnetif__shouldFilter choosing
 * which records replace a wildcard address. Nothing is cached: each call reads the system's state
 * again, so two calls in a row may give different counts.
 */
#include "brnetif.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "brlog.h"

namespace {

const char kDomain[] = "BRNETIF";
const int kMaxDefaultRoutes = 16;

// Index of an interface, also for an address label such as "eth0:1".
unsigned index_of(const char* name) {
  // "eth0:1" is cut to "eth0" before the lookup. A name that would leave no room for the
  // terminator gives 0, which is also if_nametoindex's answer for an unknown name and is never a
  // real index.
  char base[IF_NAMESIZE];
  size_t n = strcspn(name, ":");
  if (n >= sizeof(base)) return 0;
  memcpy(base, name, n);
  base[n] = '\0';
  return if_nametoindex(base);
}

// Linux has no routing sysctl; its IPv4 table is the kernel's routing file,
// one route per line in table order, addresses as host-order hex words.
int default_route_indexes(unsigned* idx, int max) {
  FILE* f = fopen("/proc/net/route", "r");
  if (f == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to read the routing table\n");
    return 0;
  }
  char line[512];
  int n = 0;
  if (fgets(line, sizeof(line), f) == NULL) n = 0;  // the header line
  while (n < max && fgets(line, sizeof(line), f) != NULL) {
    char iface[64];
    unsigned dest, gw, flags, refcnt, use, metric, mask;
    // All eight leading columns must parse, since the mask is the last of them; a line that falls
    // short is skipped. The width 63 leaves room in iface for the terminator.
    if (sscanf(line, "%63s %x %x %x %u %u %u %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
               &mask) != 8)
      continue;
    // A default route has both words zero. Destination 0 with a nonzero mask is an ordinary route,
    // so the mask must be tested too.
    if (dest != 0 || mask != 0) continue;
    unsigned i = index_of(iface);
    // Two default routes through one interface store its index twice.
    if (i != 0) idx[n++] = i;
  }
  fclose(f);
  return n;
}

void describe(const struct ifaddrs* ifa, bool with_hw, char* buf, size_t size) {
  // Emptied first, so that an entry without an address, or a hardware entry that was not asked
  // for, still logs as a valid empty string.
  buf[0] = '\0';
  const struct sockaddr* sa = ifa->ifa_addr;
  if (sa == NULL) return;
  if (sa->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)sa;
    const uint8_t* o = (const uint8_t*)&in->sin_addr;
    snprintf(buf, size, "IPV4: %u.%u.%u.%u:%u", o[0], o[1], o[2], o[3], (unsigned)ntohs(in->sin_port));
  } else if (sa->sa_family == AF_INET6) {
    snprintf(buf, size, "IPV6: ");
  } else if (sa->sa_family == AF_PACKET) {
    if (!with_hw) return;
    const struct sockaddr_ll* ll = (const struct sockaddr_ll*)sa;
    uint8_t hw[6] = {0, 0, 0, 0, 0, 0};
    // Link addresses vary in length: a shorter one is padded with the zeros above, a longer one is
    // cut to six bytes.
    memcpy(hw, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
    snprintf(buf, size, "HW  : %02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  } else {
    snprintf(buf, size, "UNKNOWN_FAMILY: %d", sa->sa_family);
  }
}

// An IPv4 field of the list as an address record; the netmask is read as
// IPv4 whatever family the system gives it.
void to_record(const struct sockaddr* sa, brsockaddr_s* out) {
  // Cleared before the null test, so a missing address becomes an all-zero record; the port stays
  // 0. The address word is copied in network byte order.
  memset(out, 0, sizeof(*out));
  if (sa == NULL) return;
  const struct sockaddr_in* in = (const struct sockaddr_in*)sa;
  out->family = BRSOCKET_FAMILY_INET;
  out->addr = in->sin_addr.s_addr;
}

void fill_record(brnetif_s* r, const struct ifaddrs* ifa) {
  uint8_t hw[6];
  memcpy(hw, r->hwaddr, sizeof(hw));  // the hardware address is written only in the second pass
  memset(r, 0, sizeof(*r));
  memcpy(r->hwaddr, hw, sizeof(hw));
  strncpy(r->name, ifa->ifa_name, sizeof(r->name) - 1);
  to_record(ifa->ifa_addr, &r->address);
  to_record(ifa->ifa_netmask, &r->netmask);
  // On Linux ifa_broadaddr shares its storage with the peer address, so this one read serves both
  // kinds of interface.
  if (ifa->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) to_record(ifa->ifa_broadaddr, &r->broadcast);
  if (ifa->ifa_flags & IFF_LOOPBACK) r->kind |= BRNETIF_LOOPBACK;
  if (ifa->ifa_flags & IFF_POINTOPOINT) r->kind |= BRNETIF_POINTTOPOINT;
}

void copy_hardware_addresses(const struct ifaddrs* list, brnetif_s* out, int n) {
  for (const struct ifaddrs* ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_PACKET)
      continue;
    const struct sockaddr_ll* ll = (const struct sockaddr_ll*)ifa->ifa_addr;
    for (int i = 0; i < n; i++) {
      // The whole label is compared: a record named "eth0:1" does not match the link entry "eth0"
      // and keeps the bytes it had.
      if (strncmp(out[i].name, ifa->ifa_name, sizeof(out[i].name)) != 0) continue;
      memset(out[i].hwaddr, 0, sizeof(out[i].hwaddr));
      memcpy(out[i].hwaddr, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
      break;
    }
  }
}

}  // namespace

brerror_t brnetif__getInterfaces(brnetif_s* out, int max) {
  unsigned defaults[kMaxDefaultRoutes];
  int ndefaults = default_route_indexes(defaults, kMaxDefaultRoutes);
  if (ndefaults == 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Failed to get default route interface: %d\n", ndefaults);
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return brposix__maperrno(errno);
  // With max 0 each address takes the no-room branch, so a null out is never written.
  if (out == NULL) max = 0;
  int n = 0, nfront = 0;
  for (const struct ifaddrs* ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
    char desc[64];
    describe(ifa, false, desc, sizeof(desc));
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "IF: %-4.4s: %04x %s\n", ifa->ifa_name, ifa->ifa_flags, desc);
    if (!(ifa->ifa_flags & IFF_UP) || ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET)
      continue;
    if (n >= max) {
      __brlog(kDomain, BRLOG_SEVERITY_TRACE, "    -- No room for address\n");
      continue;
    }
    __brlog(kDomain, BRLOG_SEVERITY_TRACE, "    -- Returning address\n");
    int at = n;
    // Only the first default route decides the order. The count is tested first because
    // defaults[0] is unset when there are none.
    if (ndefaults > 0 && index_of(ifa->ifa_name) == defaults[0]) {
      // Records of the default interface keep their own order at the front.
      at = nfront++;
      if (at != n) {
        // With n = 3 and one record already in front, at is 1: records 1 and 2 move to 2 and 3,
        // and the new one fills slot 1. The room check above guarantees that slot n exists.
        memmove(&out[at + 1], &out[at], sizeof(*out) * (size_t)(n - at));
        __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "    -- Moving default interface up to #%d\n", at);
      } else {
        __brlog(kDomain, BRLOG_SEVERITY_DEBUG3, "    -- Leaving default interface at #%d\n", at);
      }
    }
    fill_record(&out[at], ifa);
    n++;
  }
  // Runs once the records have reached their final slots, because it finds them by name and an
  // interface's link entry may come before its IPv4 entries. It still reads the list, so it must
  // precede freeifaddrs.
  copy_hardware_addresses(list, out, n);
  freeifaddrs(list);
  return n;
}

void brnetif__logInterfaces(int severity) {
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return;
  for (const struct ifaddrs* ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
    char desc[64];
    describe(ifa, true, desc, sizeof(desc));
    __brlog(kDomain, (brlog_severity_e)severity, "IF: %-4.4s: %04x %s\n", ifa->ifa_name, ifa->ifa_flags,
            desc);
  }
  freeifaddrs(list);
}

int brnetif__shouldFilter(const brnetif_s* iface, unsigned mask) {
  unsigned special = iface->kind & (BRNETIF_LOOPBACK | BRNETIF_POINTTOPOINT);
  if (special == 0) return 0;
  // For example, a loopback interface (0x1) gives 1 with mask 0x2 and 0 with mask 0x3.
  return (special & mask) != 0 ? 0 : 1;
}

namespace {

// Copies addr into one out entry, the byte count bounded by the entry's
// capacity; that count goes back into *outlen.
void copy_bound(const brsockaddr_s* addr, unsigned addrlen, brsockaddr_s* out, unsigned* outlen) {
  unsigned n = addrlen < *outlen ? addrlen : *outlen;
  if (n > sizeof(*out)) n = sizeof(*out);
  memcpy(out, addr, n);
  *outlen = n;
}

// Only the first interface addresses count: a machine with many aliases
// would otherwise advertise a listener under every one of them.
const int kMaxExpandedInterfaces = 10;

}  // namespace

int brnetif__expandBind(const brsockaddr_s* addr, unsigned addrlen, unsigned max, brsockaddr_s* out,
                        unsigned* outlens, unsigned mask) {
  if (addr->family != BRSOCKET_FAMILY_INET || addr->addr != 0) {
    if (out == NULL) return 1;
    if (max < 1) return 0;
    copy_bound(addr, addrlen, &out[0], &outlens[0]);
    return 1;
  }
  brnetif_s ifs[kMaxExpandedInterfaces];
  // fill_record reads hwaddr back before it clears a record, so the array must hold defined bytes
  // beforehand.
  memset(ifs, 0, sizeof(ifs));
  int n = brnetif__getInterfaces(ifs, kMaxExpandedInterfaces);
  if (n <= 0) return 0;
  if (n > kMaxExpandedInterfaces) n = kMaxExpandedInterfaces;
  mask &= BRNETIF_LOOPBACK | BRNETIF_POINTTOPOINT;
  unsigned count = 0;
  for (int i = 0; i < n; i++) {
    if (ifs[i].address.family != BRSOCKET_FAMILY_INET || brnetif__shouldFilter(&ifs[i], mask)) continue;
    // Counting touches neither max nor outlens, so outlens may be null here.
    if (out == NULL) {
      count++;
      continue;
    }
    if (count >= max) break;
    copy_bound(addr, addrlen, &out[count], &outlens[count]);
    // Overwrites only the wildcard address; the family and port copied from addr stay.
    out[count].addr = ifs[i].address.addr;
    count++;
  }
  return (int)count;
}

int brnetif__getDefaultRouteIndexes(unsigned* idx, int max) { return default_route_indexes(idx, max); }
