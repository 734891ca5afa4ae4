// kestrunescript: the plain values the page script object hands to the
// pages: a task, a saved source, a recorded file error and the drive
// settings.  Each is a snapshot taken at the moment of the call, never
// updated; the pages read its fields as properties (toValue gives exactly
// those fields, in order, with the pages' words for states, types and
// classes) and can call none of its methods.
//
// Made and read on the main thread.  Log domains "SCRIPT" and "TYPE".
#ifndef KESTRUNESCRIPT_H
#define KESTRUNESCRIPT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"
#include "vqvalue.h"
#include "zvobj.h"

class IQXClientTask;
class IQXClientTaskReference;
class IQXClientTaskError;
class IZVMemStream;

// The pages' words; "unknown" for any other value.
const char* KestruneScript__typeWord(uint32_t type);        // 1 import, 2 export, 3 autoimport
const char* KestruneScript__stateWord(uint32_t state);      // 0 pending .. 6 finished
const char* KestruneScript__classWord(uint32_t cls);        // 0 user .. 4 documents
const char* KestruneScript__progressWord(uint32_t state);   // 0 parsing .. 3 sending_transcode

struct KestruneScriptTask {
  std::string taskid;
  bool finished = false;   // state 5 or 6
  bool running = false;    // state 1, 2 or 4
  bool cancelled = false;  // state 4 or 5
  int32_t totfiles = 0;
  int32_t currfileidx = 0;
  std::string currentfile;  // "" when none
  int32_t errors = 0;
  int32_t errormask = 0;
  int32_t skipped = 0;
  std::string sourceid;  // the source's id for an auto-import task, else ""
  const char* type = "unknown";
  const char* state = "unknown";
  const char* taskclass = "unknown";
  int32_t flags = 0;
  int32_t currentfileprogress = 0;
  // Percent of the whole run, weighted by bytes, as the engine's progress
  // snapshot gives it (0 without one).
  int32_t overallprogress = 0;
  const char* progressstate = "parsing";
  bool hasSrcuris = false;  // srcuris is null without
  std::vector<std::string> srcuris;
  std::string desturi;  // "" when none
  // Milliseconds since 1970 of the progress snapshot, whole (a JavaScript
  // number holds it exactly); 0 without a snapshot.
  int64_t timestamp = 0;

  VQValue toValue() const;
  // The same document as toValue().toJSON(), written straight to out.
  BR_MUST_CHECK brerror_t writeJSON(IZVMemStream* out) const;
  std::string description() const;
};

// Appends the tasks as one JSON array, byte for byte the text of an array
// of their toValue()s: each element as writeJSON writes it, no blanks, "[]"
// for none.  The pages poll the task lists every second, and a value tree
// per task cost more than the text itself.
void KestruneScript__appendTasksJSON(std::string* out, const std::vector<KestruneScriptTask>& tasks);

// Reads task once, field by field.  0; BRERR_INVAL for a NULL task (out untouched).
BR_MUST_CHECK brerror_t KestruneScriptTask__fromTask(KestruneScriptTask* out, IQXClientTask* task);

struct KestruneScriptReference {
  std::string sourceid;
  std::string sourceclass;
  std::string name;
  std::vector<std::string> uris;

  VQValue toValue() const;
  std::string description() const;  // "{id:'%s', class:'%s', name:'%s'}"
};

// From an engine source: id, class, name ("" when it has none) and the
// texts of its addresses.  BRERR_INVAL for a NULL reference (out untouched).
BR_MUST_CHECK brerror_t KestruneScriptReference__fromReference(KestruneScriptReference* out, IQXClientTaskReference* ref);
// From the given texts (NULL reads as "") and addresses: a string object
// gives its text, a URL its absolute text, a service address (vquri.h) its
// written form; anything else is left out with the warning "Unexpected value
// in array: %p" (domain "TYPE").  0.
BR_MUST_CHECK brerror_t KestruneScriptReference__make(KestruneScriptReference* out, const char* sourceid, const char* sourceclass,
                                        const char* name, const std::vector<IZVObj*>& uris);

struct KestruneScriptError {
  std::string uri;  // the failing file's address, "" when none was recorded
  int32_t errormask = 0;
  // Why: the engine's code for the file (a service fault negated, or a
  // local result code), 0 when it kept none.
  int32_t errorcode = 0;
  // What the service answered, where it answered: its HTTP status, fault
  // number and fault text (0, 0 and "" when it did not).  The value carries
  // them as "status", "fault" and "faulttext" only when status is not 0.
  int32_t status = 0;
  int32_t fault = 0;
  std::string faulttext;

  VQValue toValue() const;
  std::string description() const;  // "{uri:'%s', errormask:'%d', errorcode:'%d'}"
};

// BRERR_INVAL for a NULL error (out untouched).
BR_MUST_CHECK brerror_t KestruneScriptError__fromError(KestruneScriptError* out, IQXClientTaskError* err);

struct KestruneScriptDriveInfo {
  bool enabled = false;
  bool multidrive = false;
  bool showsharedwithme = false;

  VQValue toValue() const;
};

// What the page bridge asks of every value class: cls is the class's name
// ("KestruneScriptTask", ...).  Every field is visible (0), no method is
// (1); the reference and error classes log "%s: %s called" for each
// question, the drive settings for the name question only.
int KestruneScript__isKeyExcluded(const char* cls, const char* key);
int KestruneScript__isSelectorExcluded(const char* cls, const char* selector);
const char* KestruneScript__webScriptNameForSelector(const char* cls, const char* selector);  // NULL
// A page calling a method that does not exist, or calling the value itself:
// logged, answered with null.
VQValue KestruneScript__invokeUndefinedMethod(const char* cls, const char* name, const VQValue& args);
VQValue KestruneScript__invokeDefaultMethod(const char* cls, const VQValue& args);

#endif
