// The request target of an RPC call comes from any local client: the API
// type of the path and the query-string arguments are read from it without
// reading outside the text, and every argument read back is a terminated
// text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "zvrpcserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  ZVRPCServer__parsePathInfoForAPIType(text.c_str(), 0x4);
  IZVRPCEnvelope* env = NULL;
  if (ZVRPCServer__parseQueryString(&env, text.c_str()) != 0) return 0;
  IZVIter* it = NULL;
  if (env->iterateArgumentNames(&it) == 0) {
    zvtype_t t = ZVTYPE_STRING;
    void* v = NULL;
    while (it->getNext(&t, &v) == 0) {
      const char* a = env->getArgument((const char*)v);
      if (a != NULL && strlen(a) > size) __builtin_trap();
      env->getArgumentTime((const char*)v);
      t = ZVTYPE_STRING;
    }
    it->dnref();
  }
  env->dnref();
  return 0;
}
