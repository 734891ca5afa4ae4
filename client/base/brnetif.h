// brnetif: the IPv4 addresses of the machine's interfaces that are up, the
// interface of the default route first.
//
// The HTTP server uses the list to tell a client on the local network (same
// subnet as one of ours); the monitor turns a wildcard listen address into
// one address per interface.
#ifndef BRNETIF_H
#define BRNETIF_H

#include <stdint.h>

#include "brerror.h"
#include "brsocket.h"

enum {
  BRNETIF_LOOPBACK = 0x1,
  BRNETIF_POINTTOPOINT = 0x2,
};

// One IPv4 address of an interface.
struct brnetif_s {
  char name[64];            // interface name, NUL-padded
  brsockaddr_s address;     // family BRSOCKET_FAMILY_INET, port 0
  brsockaddr_s netmask;
  brsockaddr_s broadcast;   // or the peer of a point-to-point interface; zero when none
  uint32_t kind;            // BRNETIF_LOOPBACK, BRNETIF_POINTTOPOINT
  uint8_t hwaddr[6];        // link-level address; written only for the first
                            // record of each interface (callers clear first)
};

// Fills at most max records (out may be NULL with max 0) with the up IPv4
// addresses, the default-route interface's first, and returns how many; or
// the mapped error number when the interface list cannot be read.  Without a
// readable routing table or a default route the system's order is kept.
BR_MUST_CHECK brerror_t brnetif__getInterfaces(brnetif_s* out, int max);

// The interface indexes of the IPv4 default routes in table order, at
// most max into idx; returns how many (0 without a default route or a
// readable routing table, which is logged).
int brnetif__getDefaultRouteIndexes(unsigned* idx, int max);

// Logs one line per entry of the system's interface list at severity; logs
// nothing when the list cannot be read.
void brnetif__logInterfaces(int severity);

// 0 to keep the interface, 1 to leave it out: an ordinary interface is kept,
// a loopback or point-to-point one only when mask holds one of its kind bits.
int brnetif__shouldFilter(const brnetif_s* iface, unsigned mask);

// The addresses a client could reach a listener on.  Any address but the
// IPv4 wildcard 0.0.0.0 (a local socket too) is itself: out NULL counts 1,
// max 0 gives 0, else it is copied to out[0] and 1 returned.  The wildcard
// gives one address per IPv4 interface kept by brnetif__shouldFilter with
// the mask's two low bits, among the first 10 interface addresses (default
// route first); each is addr (family and port kept) with the interface's
// address.  out NULL counts them; otherwise at most max are written.  Each
// outlens entry holds its out entry's capacity on entry and the bytes
// copied (the smaller of addrlen and that capacity) on return.  No
// interface, or a list that cannot be read: 0.
int brnetif__expandBind(const brsockaddr_s* addr, unsigned addrlen, unsigned max, brsockaddr_s* out,
                        unsigned* outlens, unsigned mask);

#endif
