/*
 * Turns the kernel's routing announcements into one changed flag, and answers separately whether
 * the network is reachable. Opening binds a non-blocking netlink socket, the caller polls its
 * descriptor, and a drain empties the queue without parsing a message. The reachability check uses
 * no watcher: it asks for the default route's interfaces afresh on each call.
 */
#include "pfnetwatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "brnetif.h"
#include "brsocket.h"

struct pfnetwatch_s {
  int fd = -1;
  // Announcements are read here rather than on the stack: the reactor
  // threads that drain watchers run on small stacks.
  char buf[8192];
};

brerror_t pfnetwatch__open(pfnetwatch_s** out) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return brposix__maperrno(errno);
  struct sockaddr_nl sa;
  memset(&sa, 0, sizeof(sa));
  sa.nl_family = AF_NETLINK;
  // The mask must be set before bind, which subscribes the socket to these groups. A change to
  // IPv6 addresses or routes alone raises no notice.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
    brerror_t r = brposix__maperrno(errno);
    close(fd);
    return r;
  }
  pfnetwatch_s* w = new (std::nothrow) pfnetwatch_s;
  if (w == NULL) {
    close(fd);
    return BRERR_NOMEM;
  }
  w->fd = fd;
  *out = w;
  return BRERR_NONE;
}

int pfnetwatch__fd(const pfnetwatch_s* w) { return w->fd; }

brerror_t pfnetwatch__drain(pfnetwatch_s* w, int* changed) {
  int any = 0;
  for (;;) {
    ssize_t n = recv(w->fd, w->buf, sizeof(w->buf), 0);
    if (n > 0) {
      // The bytes are never examined, so an announcement cut short by the buffer still counts.
      any = 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The kernel dropped announcements for us: something changed.
    if (n < 0 && errno == ENOBUFS) {
      any = 1;
      continue;
    }
    // EAGAIN means the queue is empty, the normal way out of the loop.
    if (n < 0 && errno != EAGAIN) return brposix__maperrno(errno);
    break;
  }
  *changed = any;
  return BRERR_NONE;
}

static bool interface_up(unsigned index) {
  char name[IF_NAMESIZE];
  if (if_indextoname(index, name) == NULL) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  // Fits with its terminator, since ifr_name holds IF_NAMESIZE bytes too.
  memcpy(req.ifr_name, name, strlen(name) + 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
  close(s);
  return up;
}

int pfnetwatch__isNetAvailable(void) {
  unsigned idx[8];
  int n = brnetif__getDefaultRouteIndexes(idx, 8);
  for (int i = 0; i < n; i++)
    if (interface_up(idx[i])) return 2;
  return 0;
}

void pfnetwatch__close(pfnetwatch_s* w) {
  if (w == NULL) return;
  if (w->fd >= 0) close(w->fd);
  delete w;
}
