// vqutil: the shell's conversions of library values (maps, lists, string
// objects, URLs) into framework values (vqvalue.h), and the operating
// system's version as the shell reports it to the service.
//
// Conversions run on the calling thread and borrow what they are given: a
// list's cursor is put back to its start afterwards, so the caller can read
// the list again.  Log domain "VQUTIL".
#ifndef VQUTIL_H
#define VQUTIL_H

#include "vqvalue.h"
#include "zvobj.h"

class IZVMap;
class IZVStr;
class IZVURI;
class IZVURL;

// The kernel's release numbers from uname(2): the first three decimal
// numbers of the release text ("6.1.0-18-amd64" gives 6, 1, 0; a missing
// number is 0).  Always fills out.
void VQUtil__getOSVersionNumbers(int out[3]);

// "Linux x.y.z" with those numbers.
std::string VQUtil__getOSVersion();

// The framework value of obj: a map (ZVMap) becomes a map, a list
// (ZVListIterator) an array, a string object a text.  NULL gives null;
// any other object logs "VQUtil__convertIZVObj {UNKNOWN-IZVOBJ} %p -- 0x%x"
// (severity 2, type only shown there) and gives null.
//
// In a list, object elements are converted by this function, text
// elements become texts and elements of other plain types are left out.  In
// a map every key is kept: a 32-bit integer becomes an integer, a text a
// text, an object its conversion; an entry of another plain type, and an
// object that converts to null, read as null.
VQValue VQUtil__convertIZVObj(IZVObj* obj, zvtype_t type);

// The map conversion alone: a map for a ZVMap (an empty map when its keys
// cannot be listed), null for any other object and for NULL.
VQValue VQUtil__mapToDictionary(IZVMap* map);

// True only for a text that parses as a URL whose scheme is "http" or
// "https": the one kind of address the shell hands to the user's browser.
bool VQUtil__isWebURL(const char* text);

// The text form of uri, "" for NULL or an address without text.  Borrows
// uri.
std::string VQUtil__uriText(IZVURI* uri);
// A folder's own name: the last non-empty component of path (trailing '/'
// ignored; "" for "/"; a path without '/' is its own name).
std::string VQUtil__folderName(const std::string& path);

// The text of s, "" for NULL or a string without text; releases s.
std::string VQUtil__takeText(IZVStr* s);

// The URL as a text: "s://h:p/path" when the port is not the scheme's
// default (80 for http, 443 for https); "s://h/path" for the default port
// and for every other scheme.  Null for NULL.
VQValue VQUtil__convertIZVURL(IZVURL* url);

#endif
