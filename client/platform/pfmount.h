// pfmount: which mounted volume a path lies on.
//
// The desktop names each volume by its mount point; on this platform the
// mount points of the calling process are listed in /proc/self/mountinfo
// (fifth field, with blanks, tabs, newlines and backslashes written as
// three-digit octal escapes).
#ifndef PFMOUNT_H
#define PFMOUNT_H

#include <stddef.h>

#include "brerror.h"

// Copies into out the mount point under which the absolute path lies: the
// longest mount point that equals the path or is a prefix of it ending at a
// '/' boundary.  Returns 0; BRERR_INVAL for a NULL or relative path; BRERR_NOENT when no mount
// point matches or the table cannot be read; BRERR_NOSPACE (out untouched) when it does
// not fit.  The table is read once and kept until the kernel reports a mount
// change, the process enters another mount namespace, or it forks: every
// answer reflects the mounts at the time of the call.  Thread-safe.
BR_MUST_CHECK brerror_t pfmount__getMountRoot(char* out, size_t size, const char* path);

// A view holds the table as it stood when the view was opened, for a burst
// of look-ups that belong together (restoring saved locations): answers from
// it cost no system call, and say nothing of mounts made or removed since.
typedef struct pfmount_view_s pfmount_view_s;
// Stores a new view of the current table in out.  Returns 0; BRERR_NOENT (out
// untouched) when the table cannot be read; BRERR_NOMEM when out of memory.
BR_MUST_CHECK brerror_t pfmount__openView(pfmount_view_s** out);
// pfmount__getMountRoot against the view's table; BRERR_INVAL also for a NULL view.
BR_MUST_CHECK brerror_t pfmount__getMountRootInView(char* out, size_t size, const char* path, const pfmount_view_s* view);
// Frees the view (NULL is ignored).
void pfmount__closeView(pfmount_view_s* view);

// The same against the given mountinfo text.
BR_MUST_CHECK brerror_t pfmount__findMountRoot(char* out, size_t size, const char* path, const char* mountinfo);

#endif
