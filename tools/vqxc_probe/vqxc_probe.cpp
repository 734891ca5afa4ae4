// vqxc_probe: the media probe helper shipped beside the programs.  Run with
// one file path, it asks ffprobe about the file and prints one JSON document
// on its standard output with what the movie readers use:
//
//   {"format": {"format_name": ..., "duration": ..., "bit_rate": ...,
//               "metadata": {"date": "2012-06-30T14:05:09+0200"}},
//    "streams": [{"index": ..., "codec_type": ..., "codec_name": ...,
//                 "width": ..., "height": ..., "sample_aspect_ratio": "32:27",
//                 "duration": ..., "rotation": ...,
//                 ...}]}
//
// "date" is the capture time with its zone as "+HHMM": QuickTime's own
// creation date (which keeps the camera's zone) when the file has one, else
// the container's creation time, which ffprobe gives in UTC.  Values are JSON
// texts; keys ffprobe does not report are left out.  Exit status 0 when a
// document was printed, 1 when ffprobe gave nothing usable, 2 for a wrong
// command line.
//
// The path goes to ffprobe as "file:<path>", so no name is ever read as an
// option or as another protocol.  ffprobe dies with this program (a caller
// that gives up sends SIGTERM to this process only), and is given 8 s.
// While it works, blank lines keep the caller's one-second read wait from
// expiring.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "pfbundle.h"
#include "zviter.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvstr.h"

namespace {

// ffprobe's report of one file is small; anything larger is not a report.
const size_t kMaxReport = 32u << 20;
// How long ffprobe may take: below the 10 s the readers wait for us.
const int64_t kKeepAliveMs = 8000;

std::string quoted(const char* s) {
  std::string o = "\"";
  for (const unsigned char* p = (const unsigned char*)s; *p != '\0'; p++) {
    if (*p == '"' || *p == '\\') {
      o += '\\';
      o += (char)*p;
    } else if (*p < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", *p);
      o += u;
    } else {
      o += (char)*p;
    }
  }
  return o + "\"";
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Reads ffprobe's report from fd.  The caller gives up on a helper that is
// silent for a second, and ffprobe may take longer on a busy machine or a
// slow disk: a blank line every quarter second (white space before a JSON
// document) tells the caller we are alive.  ffprobe gets kKeepAliveMs in
// all, so the caller's own bound is never reached through us.
bool collect(int fd, pid_t pid, std::string* out) {
  const int64_t start = now_ms();
  char buf[65536];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 250);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (now_ms() - start > kKeepAliveMs) {
        kill(pid, SIGKILL);
        return false;
      }
      if (write(1, "\n", 1) != 1) return false;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if (out->size() + (size_t)n > kMaxReport) {
      kill(pid, SIGKILL);
      return false;
    }
    out->append(buf, (size_t)n);
  }
}

// Runs ffprobe on path and collects its standard output.
bool run_ffprobe(const char* path, std::string* out) {
  char ffprobe[1024];
  if (pfbundle__copyResourcePath("ffprobe", "bin", NULL, ffprobe, sizeof ffprobe) != 0)
    snprintf(ffprobe, sizeof ffprobe, "%s", "/usr/bin/ffprobe");
  const std::string input = std::string("file:") + path;
  const char* argv[] = {ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                        input.c_str(), NULL};
  static const char* const kNoEnv[] = {NULL};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 1);
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    execve(ffprobe, const_cast<char* const*>(argv), const_cast<char* const*>(kNoEnv));
    _exit(127);
  }
  close(fds[1]);
  const bool ok = collect(fds[0], pid, out);
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok && !out->empty();
}

// "2012-06-30T14:05:09+0200", "2012-06-30T14:05:09.000000Z" or
// "2012-06-30 14:05:09" into the form the readers parse; false when the
// text is no date.
bool normalise_date(const char* in, char* out, size_t size) {
  int y, mo, d, h, mi, s, used = 0;
  if (sscanf(in, "%d-%d-%d%*1[T ]%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used == 0) return false;
  const char* p = in + used;
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++) {
    }
  char sign = '+';
  int zh = 0, zm = 0;
  if (*p == '+' || *p == '-') {
    sign = *p++;
    int digits = 0;
    if (sscanf(p, "%2d%n", &zh, &digits) != 1 || digits != 2) return false;
    p += 2;
    if (*p == ':') p++;
    if (*p != '\0' && sscanf(p, "%2d", &zm) != 1) return false;
  }
  snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d%02d", y, mo, d, h, mi, s, sign, zh, zm);
  return true;
}

void print_members(ZVMap* m, const char* const* keys, bool* first) {
  for (int i = 0; keys[i] != NULL; i++) {
    const char* v = m->getStringAtKey(keys[i]);
    if (v == NULL) continue;
    printf("%s%s: %s", *first ? "" : ", ", quoted(keys[i]).c_str(), quoted(v).c_str());
    *first = false;
  }
}

void print_format(ZVMap* doc) {
  static const char* const kKeys[] = {"format_name", "duration", "bit_rate", "start_time", NULL};
  ZVMap* format = NULL;
  printf("\"format\": {");
  if (doc->getAtKey("format", ZVTYPE_IID_IZVMAP, (void**)&format) == 0) {
    bool first = true;
    print_members(format, kKeys, &first);
    ZVMap* tags = NULL;
    if (format->getAtKey("tags", ZVTYPE_IID_IZVMAP, (void**)&tags) == 0) {
      char date[64];
      const char* qt = tags->getStringAtKey("com.apple.quicktime.creationdate");
      const char* ct = tags->getStringAtKey("creation_time");
      if ((qt != NULL && normalise_date(qt, date, sizeof date)) || (ct != NULL && normalise_date(ct, date, sizeof date)))
        printf("%s\"metadata\": {\"date\": %s}", first ? "" : ", ", quoted(date).c_str());
      tags->dnref();
    }
    format->dnref();
  }
  printf("}");
}

// The turn a player gives the picture: the display matrix's rotation in
// the side data, else the "rotate" tag of older muxers.  Printed as
// "rotation" only when there is one.
void print_rotation(ZVMap* stream, bool* first) {
  const char* rotation = NULL;
  IZVIter* sides = NULL;
  ZVMap* side = NULL;
  if (stream->getAtKey("side_data_list", ZVTYPE_IID_IZVITER, (void**)&sides) == 0) {
    for (;;) {
      zvtype_t type = ZVTYPE_IID_ZVMAP;
      if (sides->getNext(&type, (void**)&side) != 0) {
        side = NULL;
        break;
      }
      if (side != NULL && (rotation = side->getStringAtKey("rotation")) != NULL) break;
      if (side != NULL) side->dnref();
      side = NULL;
    }
    sides->dnref();
  }
  ZVMap* tags = NULL;
  if (rotation == NULL && stream->getAtKey("tags", ZVTYPE_IID_IZVMAP, (void**)&tags) == 0)
    rotation = tags->getStringAtKey("rotate");
  if (rotation != NULL) {
    printf("%s%s: %s", *first ? "" : ", ", quoted("rotation").c_str(), quoted(rotation).c_str());
    *first = false;
  }
  if (tags != NULL) tags->dnref();
  if (side != NULL) side->dnref();
}

void print_streams(ZVMap* doc) {
  static const char* const kKeys[] = {
      "index",       "codec_type", "codec_name",          "width", "height", "duration", "bit_rate", "r_frame_rate",
      "sample_rate", "channels",   "sample_aspect_ratio", NULL};
  printf("\"streams\": [");
  IZVIter* streams = NULL;
  if (doc->getAtKey("streams", ZVTYPE_IID_IZVITER, (void**)&streams) == 0) {
    bool firstStream = true;
    for (;;) {
      zvtype_t type = ZVTYPE_IID_ZVMAP;
      ZVMap* s = NULL;
      if (streams->getNext(&type, (void**)&s) != 0) break;
      if (s == NULL) continue;
      printf("%s{", firstStream ? "" : ", ");
      firstStream = false;
      bool first = true;
      print_members(s, kKeys, &first);
      print_rotation(s, &first);
      printf("}");
      s->dnref();
    }
    streams->dnref();
  }
  printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vqxc_probe <file>\n");
    return 2;
  }
  std::string report;
  if (!run_ffprobe(argv[1], &report)) return 1;
  ZVMap* doc = NULL;
  if (ZVJSON__parseBuffer(&doc, &report[0], (unsigned)report.size()) < 0 || doc == NULL) return 1;
  printf("{");
  print_format(doc);
  printf(", ");
  print_streams(doc);
  printf("}\n");
  doc->dnref();
  return fflush(stdout) == 0 ? 0 : 1;
}
