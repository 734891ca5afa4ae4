// qxfsoptions: the drive program's command line, its usage text and the
// translation of its mount options for Linux's FUSE.
//
// Arguments are examined from the first on: one not beginning with '-' and
// any unknown option are ignored, names are compared exactly, a value option
// standing last is ignored, a later occurrence overrides an earlier one, and
// the print-and-exit options act as soon as the scan reaches them.  Secrets
// never stay readable in the argument vector (/proc/PID/cmdline): the values
// of "--valtoken" and "--password" are copied and their argument memory
// zeroed at once, each adding a warning to `warnings` (another user may have
// read it before), pointing to the descriptor form: "--valtoken-fd N" and
// "--password-fd N" read the secret from the inherited descriptor N (one
// line, up to 4095 bytes) and close it.
#ifndef QXFSOPTIONS_H
#define QXFSOPTIONS_H

#include <sys/stat.h>

#include <string>

#include "brerror.h"

#define QXFS_DEFAULT_MOUNTPOINT "/Volumes/Kestrune"
#define QXFS_DEFAULT_FUSEOPTS "local,auto_xattr,volname=Kestrune,daemon_timeout=420"

struct QXFSOptions_s {
  std::string mountpoint = QXFS_DEFAULT_MOUNTPOINT;
  std::string fuseopts = QXFS_DEFAULT_FUSEOPTS;  // as given; see QXFSOptions__linuxMountOptions
  std::string token;     // empty: none
  std::string user;      // empty: the preference
  std::string password;  // empty: the stored one
  bool havePassword = false;
  std::string deviceid;
  std::string serviceid;
  bool justshares = false;
  std::string skipDeviceIDs;
  bool skipLocal = false;
  bool noTrashes = false;
  std::string volicon;  // empty unless the path named a regular file
  struct stat voliconstat = {};
  bool exitNow = false;  // a print-and-exit option was met: print `printed`, exit 0
  std::string printed;
  std::string warnings;  // lines for standard error: secrets met on the command line
};

// Scans argv (and zeroes the secrets in it).  0; BRERR_IO when the
// descriptor of --valtoken-fd or --password-fd cannot be read (the program
// cannot sign in).
BR_MUST_CHECK brerror_t QXFSOptions__parse(QXFSOptions_s* out, int argc, char** argv);

// The usage text, each line ended by a newline, one more empty line last.
const char* QXFSOptions__usage(void);

// The option string for Linux: "local", "auto_xattr" and "daemon_timeout"
// are dropped (they mean nothing here), "volname=N" becomes "fsname=N" with
// ',' and '\' escaped by '\' so the name cannot add an option, and
// "subtype=kestrunefs" is added.  In the given string "\," stands for a
// comma inside a value.
std::string QXFSOptions__linuxMountOptions(const std::string& fuseopts);

#endif
