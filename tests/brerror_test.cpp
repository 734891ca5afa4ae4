/*
 * Tables of codes and expected texts pin down the two error-to-string functions, with many rows at
 * the edges of their ranges and in the gaps between known codes.
 */
#include "brerror.h"

#include <gtest/gtest.h>

#include <string>

// A positive code such as 5000 reads as success here, unlike in the service lookup below.
// INT32_MIN is an edge case because its negation does not fit in an int32_t.
TEST(BrError, LocalTexts) {
  const struct {
    brerror_t code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {5000, "No Error"},
      {-1, "Unspecified Error"},
      {-2, "Try Again"},
      {-11, "Timed Out"},
      {-19, "Not enough memory"},
      {-22, "Inprogress"},
      {-25, "Already Handled"},
      {-27, "Read-only"},
      {-28, "Unknown Error"},
      {-29, "Unknown Error"},
      {-30, "Unknown Error"},
      {-31, "Unknown Error"},
      {-32, "Skipped"},
      {-33, "Unknown Error"},
      {-34, "Not Empty"},
      {-36, "Connection Aborted"},
      {-37, "Not Valid Text"},
      {-38, "Name Refused by the Service"},
      {-39, "Name Holds a Control Character"},
      {-40, "Unknown Error"},
      {-808, "Unknown Error"},
      {INT32_MIN, "Unknown Error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(brerror_tostring(c.code), c.text) << c.code;
}

// Local errors are accepted with either sign: 11 and -11 both give "Timed Out". Service codes are
// not: 808 is "File Exists" but -808 is unknown. The fallback text changes between 99 and 100.
TEST(BrError, ServiceTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {808, "File Exists"},
      {603, "UNSPECIFIED ZVERRCODE!"},
      {99, "Unknown Error"},
      {11, "Timed Out"},
      {3, "No Entry"},
      {100, "UNSPECIFIED ZVERRCODE!"},
      {-11, "Timed Out"},
      {-808, "Unknown Error"},
      {0, "No Error"},
      {-6, "Invalid Argument"},
      {400, "Unspecified client error"},
      {811, "User hasn't validate email"},
      {830, "Billing settings don't allow merge"},
      {831, "Trial not allowed on this account"},
      {832, "UNSPECIFIED ZVERRCODE!"},
      {889, "UNSPECIFIED ZVERRCODE!"},
      {890, "Upload is still pending"},
      {891, "UNSPECIFIED ZVERRCODE!"},
      {609, "UNSPECIFIED ZVERRCODE!"},
  };
  for (const auto& c : cases) EXPECT_STREQ(zverrcode_tostring(c.code), c.text) << c.code;
}
