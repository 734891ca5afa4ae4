// Helpers for tests that check results against command-line tools: running a
// shell command and collecting its standard output (temporary files come
// from the shared test support).
#ifndef TESTS_CMDORACLE_H
#define TESTS_CMDORACLE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

// Runs cmd through the shell; returns its standard output, and its exit
// status in *status when given.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// The size a player shows the first video stream of a movie at, as ffprobe
// reads it: "WxH", the width times the sample aspect (rounded down) when
// the stream has one, then the sides swapped when the stream's display
// matrix turns it a quarter; the tool's output when it fails.
inline std::string ffprobe_displayed_size(const std::string& movie) {
  return run_command(
      "ffprobe -v error -select_streams v:0 -show_streams -of json '" + movie +
      "' | python3 -c 'import json,sys; s=json.load(sys.stdin)[\"streams\"][0]; "
      "r=[d.get(\"rotation\",0) for d in s.get(\"side_data_list\",[])]+[0]; w,h=s[\"width\"],s[\"height\"]; "
      "n,d=(int(x) for x in s.get(\"sample_aspect_ratio\",\"0:0\").split(\":\")); w=w*n//d if n and d else w; "
      "print(\"%dx%d\" % ((h,w) if int(r[0])%180 else (w,h)), end=\"\")' 2>&1");
}

// The desktop's answer for a standard folder ("MUSIC", ...), by xdg-user-dir
// (Debian xdg-user-dirs), without the newline; a text no folder can be
// when the tool fails.
inline std::string xdg_user_dir(const std::string& name) {
  int status = 0;
  std::string out = run_command("xdg-user-dir " + name + " 2>&1", &status);
  if (status != 0) return "xdg-user-dir failed (Debian xdg-user-dirs): " + out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

#endif
