// vqtarko: sign-in through a partner of the service, whose customers sign in
// with the partner's own account.  The sign-in page hands over the typed
// user name and password; a work item of the pool "MTP" posts them, with
// the partner application's credentials, as one line of JSON to the
// partner's endpoint, and keeps the answer; the page polls until it is
// there.  One sign-in runs at a time.
//
// The partner's settings never ship in the program: they are read, at each
// sign-in, from the private file "partner.conf" in the preferences folder
// (pfprefs.h), one "key=value" a line:
//   endpoint=https://partner.example/TarkoCloud/LogIn
//   appid=<172 base64 characters>      (request header "AppID")
//   apppassword=<172 base64 characters> (request header "AppPassword")
//   appcode=<three letters>             (body field "AppID")
//   apppin=<four digits>                (body field "AppPassword")
// A file that others may read, or that another user owns, is refused.  An
// http endpoint is refused unless it is on this host (loopback).
//
// Every sign-in ends with an answer: the body of a 2xx reply (kept as it
// came, never logged), or the decimal text of the failure: "-1" when no
// request could be made (settings, address, connection, a body that does
// not fit 4095 bytes, a reply over 1 MiB), else the HTTP status or the
// negative error of reading the reply header.  Log domain "TARKO".
#ifndef VQTARKO_H
#define VQTARKO_H

#include <string>

#include "brerror.h"

// Starts a sign-in on the worker pool (g_tp) unless one runs (then nothing
// changes).  The previous answer is dropped.  When the work cannot be
// queued the answer is "-1" at once and the next sign-in may start.  The
// password is kept only until the request body is built, then wiped.
// Returns 0, or BRERR_BUSY when a sign-in was already running.
BR_MUST_CHECK brerror_t VQTarko__startLogin(const char* username, const char* password);

// The answer of the last sign-in into *out: 0; BRERR_BUSY while one runs; BRERR_NOENT before
// the first has ended.  *out untouched unless 0.
BR_MUST_CHECK brerror_t VQTarko__getLoginResponse(std::string* out);

// The settings file's path (for the settings page and tests): 0, or the
// preferences folder's error.
BR_MUST_CHECK brerror_t VQTarko__settingsPath(std::string* out);

#endif
