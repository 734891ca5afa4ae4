// pfcomputername: the user-visible machine name, where the desktop keeps it.
//
// On this platform the pretty host name lives in /etc/machine-info as the
// shell-style assignment PRETTY_HOSTNAME=...; systemd's hostnamectl writes it.
#ifndef PFCOMPUTERNAME_H
#define PFCOMPUTERNAME_H

#include <stddef.h>

#include "brerror.h"

// Copies the pretty host name (UTF-8, NUL-terminated) into buf.  Returns 0;
// BRERR_NOENT when no name is set; BRERR_NOSPACE (buf untouched) when it does not fit.
BR_MUST_CHECK brerror_t pfcomputername__copy(char* buf, size_t size);
// The user-visible machine name in UTF-8, else the host name.  Returns 0, or
// BRERR_UNSPECIFIED when the host name cannot be read either.
BR_MUST_CHECK brerror_t pfcomputername__get(char* buf, size_t size);
// The same as pfcomputername__copy, read from the given machine-info file.
BR_MUST_CHECK brerror_t pfcomputername__copyFrom(const char* path, char* buf, size_t size);

#endif
