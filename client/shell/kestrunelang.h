// kestrunelang: the language the pages, the window texts and the monitor's
// tray texts come in, and where a resource of that language lies in the
// resource folder.  Here, below the application and the monitor, since
// both pick their texts by it.
//
// The language is the "testlang" property when it is set (at most 31
// characters; a tester's override), else the first of the user's languages
// (LANGUAGE, else LANG) reduced to its code: "de_DE.UTF-8" and "de:en" both
// give "de".  A language that could lead out of the resource folder ('/',
// "." or "..") counts as none.
#ifndef KESTRUNELANG_H
#define KESTRUNELANG_H

#include <string>

// The language code, "" when none is known.
std::string KestruneLang__language();

// uiDir/<language>/name when that file exists, else uiDir/name.  With
// logChecks the choice is logged ("Locale Check -- ..." lines), as it is for
// the pages.
std::string KestruneLang__resourcePath(const std::string& uiDir, const std::string& name, bool logChecks);

// Logs the language and the languages the resource folder holds (its
// sub-folders, sorted), once at start-up.
void KestruneLang__logAvailable(const std::string& uiDir);

#endif
