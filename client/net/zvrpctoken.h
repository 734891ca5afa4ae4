// zvrpctoken: the session-token validators an RPC method table can name for
// an argument (ZVRPCArgSpec_s.validator).
//
// A session token as the service issues it carries no signature and no
// expiry, so this process cannot prove one genuine by itself.  A user token
// is therefore accepted only when it is the very token the process was told
// belongs to the signed-in user (after the service confirmed it); an
// application token is one this process issued itself: it carries its
// expiry and an HMAC-SHA1 under a key made at random for the process, so it
// dies with the process.  Every compare of secret bytes runs in a time that
// does not depend on where they differ.  Neither validator logs the value.
//
// A refused token is the fault ZVERRCODE_INVALID_TOKEN (826).
#ifndef ZVRPCTOKEN_H
#define ZVRPCTOKEN_H

#include <stdint.h>

#include "brerror.h"

struct ZVRPCMethodSpec_s;
struct ZVRPCArgSpec_s;
class IZVRPCContext;
class IZVRPCEnvelope;

// Length of an application token's text, without its NUL.
#define ZVRPCTOKEN_APP_TEXT_LEN 50

// 0 when value is the session token held by ZVRPCToken__setUserToken;
// ZVERRCODE_INVALID_TOKEN when no token is held, or value is NULL, not a
// session token or another one.
BR_MUST_CHECK brerror_t ZVRPCUserTokenValidator(const ZVRPCMethodSpec_s* spec, const ZVRPCArgSpec_s* arg, IZVRPCContext* ctx,
                                  IZVRPCEnvelope* in, const char* value);

// 0 when value is an application token issued by ZVRPCToken__issueAppToken
// in this process whose expiry lies after the clock's now;
// ZVERRCODE_INVALID_TOKEN for any other value (NULL, altered, expired, or
// issued before ZVRPCToken__resetAppKey).
BR_MUST_CHECK brerror_t ZVRPCAppTokenValidator(const ZVRPCMethodSpec_s* spec, const ZVRPCArgSpec_s* arg, IZVRPCContext* ctx,
                                 IZVRPCEnvelope* in, const char* value);

// Holds a copy of token as the signed-in user's; NULL forgets it.  The
// previous copy is wiped.  0; BRERR_INVAL (nothing changed) when token is not a
// session token; BRERR_NOMEM when no memory is left (the old token is forgotten).
BR_MUST_CHECK brerror_t ZVRPCToken__setUserToken(const char* token);

// Writes a new application token valid for lifetimeMs from the clock's now
// into out (ZVRPCTOKEN_APP_TEXT_LEN characters and a NUL).  0; BRERR_NOSPACE when size
// is below ZVRPCTOKEN_APP_TEXT_LEN + 1 and BRERR_INVAL when lifetimeMs is not above
// 0 (out untouched); BRERR_IO when no random key can be made.
BR_MUST_CHECK brerror_t ZVRPCToken__issueAppToken(char* out, unsigned size, int64_t lifetimeMs);

// Makes a new key: every application token issued so far is refused.  0.
BR_MUST_CHECK brerror_t ZVRPCToken__resetAppKey(void);

// Replaces the clock of expiries (default brthread__getnowtime, milliseconds
// since 1970) with fn(ctx); NULL restores the default.
void ZVRPCToken__setClock(int64_t (*fn)(void* ctx), void* ctx);

#endif
