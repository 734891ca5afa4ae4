// vquser: the signed-in user as the shell holds it: the session token, and
// when the service was asked, the e-mail address and screen name; and
// vqservice's neighbour, the help address of that user.
//
// Created and used on the main thread; the service calls block it for
// their length.  The token is never logged.  Log domain "VQUSER".
#ifndef VQUSER_H
#define VQUSER_H

#include <string>

#include "vqvalue.h"
#include "zvobj.h"

class VQUser final : public ZVObjBase<IZVObj> {
 public:
  // The token; never NULL for a made user.
  const char* valtoken() const { return m_valtoken.c_str(); }
  // NULL when the service was not asked or did not say.
  const char* primaryemail() const { return m_hasEmail ? m_email.c_str() : NULL; }
  const char* username() const { return m_hasName ? m_name.c_str() : NULL; }

  // Takes "valtoken", and "email" and "screenname" of the map under
  // "user", from a service answer; absent entries clear the field (the
  // token only when the answer has one).  Returns 1 when a token was found.
  int populateFromResult(const VQValue& result);

  // Asks the service (generateGoURL with the path "/view?help=1") for a
  // signed-in address of the help pages.  The "gourl" answer when it is an
  // http or https address; null otherwise or when the call fails.
  VQValue getHelpURL() const;

 private:
  BR_MUST_CHECK friend brerror_t VQUser__newWithValtoken(VQUser** out, const char* valtoken, int verify);
  BR_MUST_CHECK friend brerror_t VQUser__newWithEmail(VQUser** out, const char* email, const char* password);
  VQUser() {}
  ~VQUser() override;
  void* ifcfor(zvtype_t) override { return NULL; }

  std::string m_valtoken;
  std::string m_email, m_name;
  bool m_hasEmail = false, m_hasName = false;
};

// A user of token (count 1).  With verify the service is asked first
// (getUser on the secure URL): a refused or failed call gives its error and
// no user; an answer holding a token gives the answer's values.  Without
// verify (or an answer without a token) the given token is kept and
// nothing is asked.  BRERR_INVAL for a NULL token.
BR_MUST_CHECK brerror_t VQUser__newWithValtoken(VQUser** out, const char* valtoken, int verify);

// Signs in with loginUser on the secure URL (count 1).  The e-mail address
// is logged, the answer without its token; the call's error and no user on
// failure.
BR_MUST_CHECK brerror_t VQUser__newWithEmail(VQUser** out, const char* email, const char* password);

#endif
