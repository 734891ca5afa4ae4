/*
 * Makes the signed-in user from a known token or from an e-mail address and password, and fetches
 * that user's help address. Answers that describe a user go through populateFromResult, which
 * copies the wanted texts into the object; getHelpURL later sends the stored token back to the
 * service. Each service call takes name and value pairs closed by NULL.
 */
#include "vquser.h"

#include <new>

#include "brlog.h"
#include "vqrpc.h"
#include "vqutil.h"

static const char kDom[] = "VQUSER";

VQUser::~VQUser() { __brlog(kDom, BRLOG_SEVERITY_INFO, "VQUser: dealloc called\n"); }

int VQUser::populateFromResult(const VQValue& result) {
  const VQValue* tok = result.get("valtoken");
  const VQValue* user = result.get("user");
  // get gives NULL on anything but a map, so a "user" of another kind counts as absent.
  const VQValue* email = user ? user->get("email") : NULL;
  const VQValue* name = user ? user->get("screenname") : NULL;
  if (tok != NULL && tok->kind() == VQValue::TEXT) m_valtoken = tok->asText();
  // The flag keeps an empty address apart from a missing one: both leave m_email empty, but only
  // the missing one makes primaryemail NULL.
  m_hasEmail = email != NULL && email->kind() == VQValue::TEXT;
  m_email = m_hasEmail ? email->asText() : "";
  m_hasName = name != NULL && name->kind() == VQValue::TEXT;
  m_name = m_hasName ? name->asText() : "";
  return tok != NULL && tok->kind() == VQValue::TEXT;
}

brerror_t VQUser__newWithValtoken(VQUser** out, const char* valtoken, int verify) {
  if (valtoken == NULL) return BRERR_INVAL;
  VQUser* user = new (std::nothrow) VQUser();
  if (user == NULL) return BRERR_NOMEM;
  if (verify) {
    VQValue tok(valtoken), answer;
    brerror_t rc = VQRPC(&answer, 1, "getUser", "valtoken", &tok, NULL);
    if (rc != BRERR_NONE) {
      // Gives up the only reference, so the user ends here and *out stays untouched.
      user->dnref();
      return rc;
    }
    if (user->populateFromResult(answer)) {
      *out = user;
      return BRERR_NONE;
    }
  }
  // After an answer without a token, the e-mail address and name it did hold stay in the user.
  user->m_valtoken = valtoken;
  *out = user;
  return BRERR_NONE;
}

brerror_t VQUser__newWithEmail(VQUser** out, const char* email, const char* password) {
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Logging in user '%s'\n", email ? email : "(null)");
  VQValue e(email), p(password), answer;
  brerror_t rc = VQRPC(&answer, 1, "loginUser", "email", &e, "password", &p, NULL);
  if (rc != BRERR_NONE) return rc;
  // A copy, because answer must still hold the token for populateFromResult below.
  VQValue shown = answer;
  shown.remove("valtoken");
  __brlog(kDom, BRLOG_SEVERITY_INFO, "Login result: %s\n", shown.toJSON().c_str());
  VQUser* user = new (std::nothrow) VQUser();
  if (user == NULL) return BRERR_NOMEM;
  user->populateFromResult(answer);
  *out = user;
  return BRERR_NONE;
}

VQValue VQUser::getHelpURL() const {
  VQValue tok(m_valtoken), path("/view?help=1"), answer;
  if (VQRPC(&answer, 0, "generateGoURL", "valtoken", &tok, "path", &path, NULL) != BRERR_NONE) return VQValue();
  const VQValue* gourl = answer.get("gourl");
  if (gourl == NULL || gourl->kind() != VQValue::TEXT) return VQValue();
  // The address is opened in the user's browser: only a web address may be.
  const bool web = VQUtil__isWebURL(gourl->asText().c_str());
  if (!web) __brlog(kDom, BRLOG_SEVERITY_WARNING, "Ignoring a help address that is not http or https\n");
  return web ? *gourl : VQValue();
}
