/*
 * Judges from two environment variables and one stat call whether a session bus is offered; a
 * nonempty address is accepted without being tried.
 */
#include "pfbus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

bool pfbus__sessionOffered(void) {
  const char* addr = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != NULL && addr[0] != '\0') return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == NULL || runtime[0] != '/') return false;
  struct stat st;
  const std::string bus = std::string(runtime) + "/bus";
  return stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
