/*
 * Turns argv into a QXFSOptions_s and rewrites the drive's mount option string for Linux. The scan
 * offers each argument that begins with '-' to print_option, which can end it, then to
 * flag_option, then to value_option, which also gets the following argument and reports whether it
 * used it. Results gather in a local struct that is handed to the caller unless a descriptor read
 * failed. The Linux translation is independent of the scan: it splits the string at unescaped
 * commas, drops or renames parts and joins the rest.
 */
#include "qxfsoptions.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "brutil.h"
#include "zvversion.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  kestrunefs [options]\n"
    "\n"
    "Where options include\n"
    "  --help           Displays this page\n"
    "  --version        Displays full version and exits\n"
    "  --ver            Displays numeric version and exits\n"
    "  --builddate      Displays date and time of build and exits\n"
    "  --compiler       Displays compiler used for build and exits\n"
    "  --valtoken-fd <n> Reads the validation token from descriptor <n>\n"
    "  --valtoken <v>   Specifies a validation token <v> used to authenticate\n"
    "                   (readable by every local user: use --valtoken-fd)\n"
    "  --user <u>       Specifies the user to authenticate as\n"
    "  --password-fd <n> Reads the password from descriptor <n>\n"
    "  --password <p>   Specifies the password to authenticate with\n"
    "                   (readable by every local user: use --password-fd)\n"
    "  --device <d>     Specifies the device ID to use for the mount point\n"
    "  --service <s>    Specifies the service ID to use for the mount point\n"
    "  --justshares     Only expose Collaboration Folder Shares at mointpoint\n"
    "  --skip-device <d> Specifies a comma delited set of deviceids to skip\n"
    "                         if not in specific mode\n"
    "  --skip-local     Attempt to skip mounting locally exposed services\n"
    "  --mountpoint <m> Specifies the full path on the local machine at\n"
    "                   which to mount the virtual drive\n"
    "  --fuseopts <f>   Specifies a comma delited set of fuse options\n"
    "  --notrashes      Don't allow .Trashes in root\n"
    "\n";

// Takes the secret and leaves zeros where it stood in the argument vector.
// Zeroing comes too late to keep it from other users, who may read
// /proc/PID/cmdline before we run at all: the caller is told so.
std::string take_secret(const char* option, char* arg, QXFSOptions_s* out) {
  // The copy has to come before the wipe, which zeroes the caller's own argv memory.
  std::string value(arg);
  brutil_wipe(arg, value.size());
  // Appended, not assigned, so that a token and a password on the same command line each leave
  // their warning. Adding "-fd" to the option's name gives the descriptor form, as "--password"
  // becomes "--password-fd".
  out->warnings += std::string("WARNING: the secret of ") + option +
                   " on the command line was readable by every local user; pass it on a descriptor with " + option +
                   "-fd\n";
  return value;
}

// Stops at a line end, at the size limit or at the end of the input, then keeps what stands before
// the first CR or LF: "abc\r\ndef" gives "abc". Input that ends at once gives an empty token and
// still BRERR_NONE.
BR_MUST_CHECK brerror_t read_token_fd(const char* text, std::string* token) {
  char* end = NULL;
  errno = 0;
  const long fd = strtol(text, &end, 10);
  // An empty or non-numeric text leaves end at text, trailing characters as in "3x" leave *end
  // set, and a number too large for long sets errno. No descriptor has been touched at this point.
  if (errno != 0 || end == text || *end != '\0' || fd < 0 || fd > 65535) return BRERR_IO;
  std::string got;
  char buf[256];
  for (;;) {
    const ssize_t n = read((int)fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close((int)fd);
      return BRERR_IO;
    }
    if (n == 0) break;
    got.append(buf, (size_t)n);
    // The size is tested after the append, so got may overshoot: 4095 bytes plus a full read of
    // 256 make 4351, which the resize below cuts back to 4095.
    if (got.find('\n') != std::string::npos || got.size() >= 4096) break;
  }
  close((int)fd);
  brutil_wipe(buf, sizeof buf);
  got = got.substr(0, got.find_first_of("\r\n"));
  if (got.size() > 4095) got.resize(4095);
  token->swap(got);
  // After the swap got holds what token held before, so this zeroes an earlier secret stored in
  // the same field, not the one just read.
  brutil_wipe(&got[0], got.size());
  return BRERR_NONE;
}

bool print_option(const char* a, QXFSOptions_s* out) {
  // The short forms look at the second character alone, so "-hx" asks for help too. "--help" has
  // '-' in that place and needs the full comparison.
  if (strcmp(a, "--help") == 0 || (a[0] == '-' && (a[1] == 'h' || a[1] == '?'))) {
    out->printed = kUsage;
  } else if (strcmp(a, "--version") == 0) {
    out->printed = std::string(g_swVersion) + "\n";
  } else if (strcmp(a, "--ver") == 0) {
    out->printed = std::string(g_swVersionNum) + "\n";
  } else if (strcmp(a, "--sku") == 0) {
    out->printed = std::string(g_productSKU) + "\n";
  } else if (strcmp(a, "--build-date") == 0) {
    out->printed = std::string(g_buildDate) + "\n";
  } else if (strcmp(a, "--compiler") == 0) {
    out->printed = std::string(__VERSION__) + "\n";
  } else {
    return false;
  }
  out->exitNow = true;
  return true;
}

// The assignment's own value is returned, so a match yields true and tells the parser that the
// argument is used up and takes no value.
bool flag_option(const char* a, QXFSOptions_s* out) {
  if (strcmp(a, "--justshares") == 0) return out->justshares = true;
  if (strcmp(a, "--skip-local") == 0) return out->skipLocal = true;
  if (strcmp(a, "--notrashes") == 0) return out->noTrashes = true;
  return false;
}

// 1 when a takes a value (stored), 0 when it is not a value option, -1 for a
// descriptor that could not be read.
int value_option(const char* a, char* v, QXFSOptions_s* out) {
  if (strcmp(a, "--valtoken") == 0) {
    out->token = take_secret(a, v, out);
  } else if (strcmp(a, "--valtoken-fd") == 0) {
    if (read_token_fd(v, &out->token) != BRERR_NONE) return -1;
  } else if (strcmp(a, "--password") == 0) {
    out->password = take_secret(a, v, out);
    out->havePassword = true;
  } else if (strcmp(a, "--password-fd") == 0) {
    if (read_token_fd(v, &out->password) != BRERR_NONE) return -1;
    out->havePassword = true;
  } else if (strcmp(a, "--user") == 0) {
    out->user = v;
  } else if (strcmp(a, "--device") == 0 || strcmp(a, "--deviceid") == 0) {
    out->deviceid = v;
  } else if (strcmp(a, "--service") == 0 || strcmp(a, "--serviceid") == 0) {
    out->serviceid = v;
  } else if (strcmp(a, "--skip-deviceid") == 0) {
    out->skipDeviceIDs = v;
  } else if (strcmp(a, "--mountpoint") == 0) {
    out->mountpoint = v;
  } else if (strcmp(a, "--fuseopts") == 0) {
    out->fuseopts = v;
  } else if (strcmp(a, "--volicon") == 0) {
    struct stat st;
    // A path that cannot be examined or is not a regular file leaves volicon and voliconstat as
    // they were, but its argument still counts as taken.
    if (stat(v, &st) == 0 && S_ISREG(st.st_mode)) {
      out->volicon = v;
      out->voliconstat = st;
    }
  } else {
    // The parser then advances by one argument, so whatever follows an unknown option is examined
    // as an option itself.
    return 0;
  }
  return 1;
}

// Splits on commas not escaped by '\', keeping the escapes.
std::vector<std::string> split_options(const std::string& s) {
  // Starting with one empty part keeps back() valid from the first character on. The text "a\,b,c"
  // yields "a\,b" and "c"; an empty string yields one empty part, which the caller skips.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      parts.back() += s[i];
      parts.back() += s[++i];
    } else if (s[i] == ',') {
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  return parts;
}

// Undoes the given escapes and escapes anew, so nothing is escaped twice: "A\,B" stays "A\,B", and
// a lone '\' at the very end becomes "\\".
std::string escape_value(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) c = v[++i];  // the given escape stands for c itself
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

brerror_t QXFSOptions__parse(QXFSOptions_s* out, int argc, char** argv) {
  QXFSOptions_s o;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a == NULL || a[0] != '-') continue;
    // Ends the scan but not the function: options stored before this one still reach the caller,
    // and later arguments, secrets included, are not looked at.
    if (print_option(a, &o)) break;
    if (flag_option(a, &o)) continue;
    if (i + 1 >= argc) continue;  // a value option without its value is passed over
    // The next argument is taken as it stands, even with a leading '-': "--user --help" stores
    // "--help" as the user and prints no usage.
    const int taken = value_option(a, argv[i + 1], &o);
    // Returning ahead of the final assignment leaves *out unchanged, although secrets already met
    // have been zeroed in argv.
    if (taken < 0) return BRERR_IO;
    i += taken;
  }
  *out = o;
  return BRERR_NONE;
}

const char* QXFSOptions__usage(void) { return kUsage; }

// The default string "local,auto_xattr,volname=Kestrune,daemon_timeout=420" comes out as
// "fsname=Kestrune,subtype=kestrunefs".
std::string QXFSOptions__linuxMountOptions(const std::string& fuseopts) {
  std::string result;
  for (const std::string& opt : split_options(fuseopts)) {
    // The 14 characters compared are the bare name, so "daemon_timeout" is dropped with or without
    // a value.
    if (opt.empty() || opt == "local" || opt == "auto_xattr" || opt.compare(0, 14, "daemon_timeout") == 0) continue;
    std::string mapped = opt;
    if (opt.compare(0, 8, "volname=") == 0) mapped = "fsname=" + escape_value(opt.substr(8));
    result += (result.empty() ? "" : ",") + mapped;
  }
  return result + (result.empty() ? "" : ",") + "subtype=kestrunefs";
}
