// Address texts come from URL hosts and forwarded-for headers.  The counted
// form must stay inside its count (the buffer here has no terminator), and a
// result must be a well-formed record.  Host names are resolved from the
// hosts file only: the process first takes a private view of the resolver
// files, so no text it tries is ever sent to a name server.
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "brsocket.h"

namespace {

bool overlay(const char* target, const char* content) {
  char path[] = "/tmp/brsockfuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, content, strlen(content)) == (ssize_t)strlen(content);
  close(fd);
  ok = ok && mount(path, target, NULL, MS_BIND, NULL) == 0;
  unlink(path);
  return ok;
}

void check(const brsockaddr_s& a, brerror_t rc) {
  if (rc != 0) return;
  if (a.family == BRSOCKET_FAMILY_LOCAL) {
    if (memchr(a.name, '\0', sizeof(a.name)) == NULL) abort();
    if (strchr(a.name, '/') != NULL) abort();
  } else if (a.family != BRSOCKET_FAMILY_INET && a.family != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
      !overlay("/etc/nsswitch.conf", "hosts: files\n") ||
      !overlay("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")) {
    fprintf(stderr, "brsocket_parseip_fuzz: needs a private mount namespace (root) to keep look-ups local\n");
    exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4200) return 0;
  brsockaddr_s a;
  brsocklen_t len = sizeof(a);
  memset(&a, 0, sizeof(a));
  check(a, brsocket_parseipN((const char*)data, (int)size, &a, &len));
  if (len != sizeof(a)) abort();
  std::string text((const char*)data, size);
  memset(&a, 0, sizeof(a));
  check(a, brsocket_parseip(text.c_str(), &a, &len));
  return 0;
}
