/*
 * Maps result codes to constant texts through two tables. Local codes are dense, so their negated
 * value indexes an array directly; service codes are sparse, so they sit in code and text pairs
 * that are searched in turn. The service lookup falls back on the local one for small positive
 * codes, zero and negatives. Both functions return static strings, never NULL, which callers must
 * not free.
 */
#include "brerror.h"

#include <stddef.h>

namespace {

// Indexed by -code; NULL marks codes that were never given a text.
const char* const kLocalTexts[] = {
    "No Error",
    "Unspecified Error",
    "Try Again",
    "No Entry",
    "Not Implemented",
    "Bad State",
    "Invalid Argument",
    "Out Of Range",
    "I/O Error",
    "Key or Service Busy",
    "No Connection",
    "Timed Out",
    "No Space",
    "Too Few",
    "Too Many",
    "Fault",
    "Unsupported",
    "Not Authorized",
    "Operation Canceled",
    "Not enough memory",
    "No Such File",
    "Interrupted",
    "Inprogress",
    "Exists",
    "EOF",
    "Already Handled",
    "Expired",
    "Read-only",
    NULL,  // -28 BRERR_NAMETOOLONG
    NULL,  // -29 BRERR_NULLVALUE
    NULL,
    NULL,
    "Skipped",
    NULL,
    "Not Empty",
    "Connection Reset",
    "Connection Aborted",
    "Not Valid Text",
    "Name Refused by the Service",
    "Name Holds a Control Character",
};

struct ServiceText {
  int code;
  const char* text;
};

// Searched from the top with the first match winning, so codes must stay unique; their order does
// not affect the result.
const ServiceText kServiceTexts[] = {
    {400, "Unspecified client error"},
    {500, "Unspecified server error"},
    {600, "Invalid argument"},
    {601, "Out of range"},
    {602, "Not implemented"},
    {606, "Not authorized"},
    {607, "Timeout Occurred"},
    {608, "A temporary failure occurred"},
    {800, "No such user"},
    {801, "No such device"},
    {802, "No such service"},
    {803, "No such album"},
    {804, "No such file"},
    {805, "Permission denied"},
    {806, "Not available"},
    {807, "Storage offline"},
    {808, "File Exists"},
    {809, "Named file does not exist"},
    {810, "User record already exists"},
    {811, "User hasn't validate email"},
    {812, "Name too long"},
    {813, "Password not set"},
    {814, "Failed to delete"},
    {815, "Service Expired"},
    {816, "Service Needs Setup"},
    {817, "Insufficient Space or Too Big"},
    {818, "Request is not supported"},
    {819, "Failed to provision requested feature"},
    {820, "Necessary feature is not provisioned"},
    {821, "Active Copy already exists"},
    {822, "Invalid name"},
    {823, "Printer Driver Unknown"},
    {824, "Not Authorized for Google Cloud Print"},
    {825, "Limit Reached"},
    {826, "Invalid Token"},
    {827, "Not Subscribed to Necessary Plan"},
    {828, "Billing Service Failure"},
    {829, "Billing Service Account Failure"},
    {830, "Billing settings don't allow merge"},
    {831, "Trial not allowed on this account"},
    {890, "Upload is still pending"},
};

}  // namespace

const char* brerror_tostring(brerror_t code) {
  if (code >= 0) return kLocalTexts[0];
  // Widened before negating, because -INT32_MIN does not fit 32 bits; here it becomes 2147483648
  // and fails the bound check below.
  const int64_t index = -(int64_t)code;
  const int64_t count = (int64_t)(sizeof(kLocalTexts) / sizeof(kLocalTexts[0]));
  // The bound is tested before the array is read. -12 gives "No Space"; -28 hits a NULL slot and
  // -40 lies past the last index, 39, so both fall through to "Unknown Error". So does a negated
  // service code such as -804: it has to be made positive and passed to zverrcode_tostring to get
  // its text.
  if (index < count && kLocalTexts[index] != NULL) return kLocalTexts[index];
  return "Unknown Error";
}

const char* zverrcode_tostring(int code) {
  for (const ServiceText& entry : kServiceTexts) {
    if (entry.code == code) return entry.text;
  }
  // 12 becomes -12 and gives "No Space", while 700, in neither the table nor this range, gets the
  // unspecified text below.
  if (code >= 1 && code <= 99) return brerror_tostring(-code);
  if (code > 0) return "UNSPECIFIED ZVERRCODE!";
  return brerror_tostring(code);
}
