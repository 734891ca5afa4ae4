// pfcredstore: the user's secure credential store (session tokens, the
// drive's account password), the stand-in for the desktop keychain.
//
// An item is a secret text named by a domain (the program's reverse-DNS id,
// such as "com.kestrune.KestruneMonitor") and an item name ("valtoken",
// "svcpassword").  When a session bus offers the desktop Secret Service the
// items live there (schema "com.kestrune.Credential", attributes "domain" and
// "name") when its default keyring exists and is open (no call ever makes
// the keyring prompt for a password); otherwise, and for items an earlier
// run stored while no keyring was open, they live in a private file per program: the user-scope
// preferences file of the domain "<domain>.credentials" (pfprefs), mode 0600
// in a 0700 folder, replaced atomically.  A file that is not a regular file of this user with mode 0600 or
// narrower is never read.  No call logs a value.
#ifndef PFCREDSTORE_H
#define PFCREDSTORE_H

#include <string>

#include "brerror.h"

// Reads the item name of domain.  0 with the secret in *out; BRERR_NOENT when neither
// the Secret Service nor the file holds it; BRERR_INVAL for a domain that is not a
// plain name or an empty name; BRERR_NOTAUTH when the file exists but is another
// user's, not a regular file or open to group or others (its contents are
// not used); another mapped errno when the file cannot be read.
BR_MUST_CHECK brerror_t pfcredstore__copyItem(const char* domain, const char* name, std::string* out);

// Stores value as the item name of domain, replacing an earlier value.  With
// the Secret Service the value goes there and a copy in the file is removed;
// without one it is written to the file atomically (the file's other items
// kept).  0 when stored; BRERR_INVAL as for copyItem or a name holding a tab or
// newline; the mapped failure of the file write otherwise (old value kept).
BR_MUST_CHECK brerror_t pfcredstore__setItem(const char* domain, const char* name, const char* value);

// Removes the item from the Secret Service and from the file.  0 when it is
// gone from both (also when it was never stored); BRERR_INVAL as for copyItem; the
// mapped failure of the file write otherwise.
BR_MUST_CHECK brerror_t pfcredstore__deleteItem(const char* domain, const char* name);

// The file that holds domain's items when no Secret Service answers.  0 with
// the path in *out; BRERR_INVAL for a bad domain; BRERR_NOENT without a home.
BR_MUST_CHECK brerror_t pfcredstore__filePath(const char* domain, std::string* out);

#endif
