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
brerror_t brnetif__getInterfaces(brnetif_s* out, int max);

// Logs one line per entry of the system's interface list at severity; logs
// nothing when the list cannot be read.
void brnetif__logInterfaces(int severity);

#endif
