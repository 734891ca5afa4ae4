// kestrunepage: the page script object, the pages' only way into the
// program.  The web view's bridge posts each call as {name, args}; this
// object converts the arguments to the types the call declares, runs it
// through a fixed table of exactly 39 calls and answers a value the bridge
// hands back as JSON.  Any other name (the object's own "user", the
// internal "addAutoImportFromSource:toURI:", ...) answers nothing.
//
// The script object hands out the session token (getValtoken), so only the
// program's own pages may reach it: the bridge refuses messages from frames
// outside them before they get here.
//
// Arguments arrive tagged with their kind so that the text "5" and the
// number 5 stay apart: every argument is a one-entry object, "s" text,
// "n" number, "b" flag ("1"/"0"), "a" array of tagged values, "o" object of
// tagged values, "u" undefined or null.  A value of the wrong kind for its
// parameter counts as absent (NULL text, 0, false, no array).
//
// Everything runs on the main thread; the object is not locked.  Log domain
// "SCRIPT".
#ifndef KESTRUNEPAGE_H
#define KESTRUNEPAGE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"
#include "kestrunescript.h"
#include "vqvalue.h"

class VQURI;
class VQUser;

// Task flag words the page calls queue with.
enum {
  KESTRUNEPAGE_FLAGS_MEDIA = 0x71,   // originals, audio, image and video only
  KESTRUNEPAGE_FLAGS_MIRROR = 0x5,   // originals, mirror the folder structure
};

// What the calls need of the task engine.  Task and source ids are texts;
// every answer is a snapshot value.
class KestrunePageEngine {
 public:
  virtual ~KestrunePageEngine() {}
  virtual std::vector<KestruneScriptTask> importTasks() = 0;
  virtual std::vector<KestruneScriptTask> autoImportTasks() = 0;
  virtual std::vector<KestruneScriptTask> exportTasks() = 0;
  // 1 when a task of that id is queued.
  virtual int hasTask(const char* taskid) = 0;
  // Cancels without waiting: 1 when the queue removed it, else 0.
  virtual int removeTask(const char* taskid) = 0;
  // 0 done, 1 no such task.
  virtual int pauseTask(const char* taskid, bool pause) = 0;
  // The task's errors in its order; BRERR_NOENT for an unknown task.
  BR_MUST_CHECK virtual brerror_t getTaskErrors(std::vector<KestruneScriptError>* out, const char* taskid) = 0;
  virtual std::vector<KestruneScriptReference> savedSources() = 0;
  // The saved source of that id; BRERR_NOENT when none.
  BR_MUST_CHECK virtual brerror_t getReference(KestruneScriptReference* out, const char* sourceid) = 0;
  // A new saved source of one folder; an error when the engine refuses the
  // folder (one on a drive volume).
  BR_MUST_CHECK virtual brerror_t createReference(KestruneScriptReference* out, const char* url, const char* cls,
                                    const char* name) = 0;
  // 1 forgotten, 0 not.
  virtual int removeReference(const char* sourceid) = 0;
  // The new task, or an error when the queue refused it.
  BR_MUST_CHECK virtual brerror_t queueImportForURLs(KestruneScriptTask* out, const std::vector<std::string>& urls, VQURI* dest,
                                       uint32_t flags) = 0;
  BR_MUST_CHECK virtual brerror_t queueImportForSource(KestruneScriptTask* out, const char* sourceid, VQURI* dest,
                                         uint32_t flags) = 0;
  BR_MUST_CHECK virtual brerror_t queueAutoImportForSource(KestruneScriptTask* out, const char* sourceid, VQURI* dest,
                                             uint32_t flags) = 0;
  BR_MUST_CHECK virtual brerror_t queueExport(KestruneScriptTask* out, const std::vector<VQURI*>& sources,
                                const char* directory) = 0;
};

// The application delegate's side.
class KestrunePageDelegate {
 public:
  virtual ~KestrunePageDelegate() {}
  virtual bool loginUser(const char* token) = 0;
  virtual void logoutUser() = 0;
  virtual void notifyUIReady() = 0;
  virtual void showPreferences(const char* pane) = 0;
  // Asking starts a stopped child (at most once per 0.2 s).
  virtual bool isChildRunning(const char* bundleid) = 0;
  virtual bool startChild(const char* bundleid, bool onLogin) = 0;
};

// Choosers, alerts and the user's browser: GTK in the program, fakes in tests.
class KestrunePageDialogs {
 public:
  virtual ~KestrunePageDialogs() {}
  // Runs an open panel modally; true on OK with the chosen file URLs
  // ("file://...") in *urls.  The texts are keys of the localised strings.
  // A panel of several files (multiple, not foldersOnly) also takes a
  // folder: its button "import.dlg.folder" chooses the folder it shows.
  virtual bool choose(std::vector<std::string>* urls, const char* titleKey, const char* msgKey, bool multiple,
                      bool foldersOnly, bool newFolder) = 0;
  virtual void alert(const char* titleKey, const char* buttonKey, const char* textKey) = 0;
  // Opens an http(s) address in the user's browser: true when started.
  virtual bool openBrowser(const char* url) = 0;
};

// One volume as the monitor reports it.
struct KestrunePageDriveState {
  std::string name;
  std::string state;   // "running", "restarting", "givenup"
  std::string reason;  // the last unasked end; "" when none
  int restarts = 0;
};

// The monitor's drive settings (zvmoncontrol.h in the program).
class KestrunePageDrive {
 public:
  virtual ~KestrunePageDrive() {}
  BR_MUST_CHECK virtual brerror_t getDriveStatus(bool* enabled, bool* multidrive, bool* showshared) = 0;
  // Each volume's state, in the monitor's order.  0 with *out filled;
  // otherwise the call's error and *out untouched.
  BR_MUST_CHECK virtual brerror_t getDriveStates(std::vector<KestrunePageDriveState>* out) = 0;
  virtual int setDriveEnabled(bool on) = 0;
  virtual int setDriveMultidrive(bool on) = 0;
  virtual int setDriveShowShared(bool on) = 0;
  virtual int setDriveAll(bool multidrive, bool showShared, bool enabled) = 0;
  virtual int reloadDrive() = 0;
};

// The drive settings through ZVMonControl::sharedControl().
KestrunePageDrive* KestrunePage__monitorDrive();

class KestruneScript {
 public:
  // None of the parts is taken over; each must outlive the object.
  KestruneScript(KestrunePageEngine* engine, KestrunePageDelegate* delegate, KestrunePageDialogs* dialogs,
                 KestrunePageDrive* drive);
  ~KestruneScript();
  KestruneScript(const KestruneScript&) = delete;
  KestruneScript& operator=(const KestruneScript&) = delete;

  // The signed-in user (NULL when none); setUser takes a reference of its
  // own and drops the old one.
  VQUser* user() const { return m_user; }
  void setUser(VQUser* user);

  // Runs the call name with the tagged arguments.  *answered is set to 1
  // when name is one of the 39 calls (its answer may still be null), 0
  // otherwise (null, after the undefined-method log line).
  VQValue call(int* answered, const std::string& name, const VQValue& taggedArgs);

  // A whole bridge message, {"name": ..., "args": [...]}: the answer as
  // JSON ("null" for nothing), the same text as call()'s value gives.  The
  // task lists the pages poll are written straight from the engine's
  // snapshots into *out, without a value per task.  BRERR_INVAL for a
  // message that is not such an object (*out untouched).
  BR_MUST_CHECK brerror_t handleMessage(std::string* out, const char* json, unsigned len);

  // The 39 page names, in table order.
  static std::vector<std::string> names();

  // Internal to the engine hookups; public for the delegate's own use.
  VQValue addAutoImportFromSource(const std::string& sourceid, VQURI* dest);

  struct Args;  // the converted arguments of one call
  typedef VQValue (KestruneScript::*Handler)(const Args&);

 private:
  VQValue log(const Args&);
  VQValue brlog(const Args&);
  VQValue uiIsReady(const Args&);
  VQValue getOSVersion(const Args&);
  VQValue getSWVersion(const Args&);
  VQValue openBrowserWindowAt(const Args&);
  VQValue getUserProperty(const Args&);
  VQValue setUserProperty(const Args&);
  // getImportTasks, getAutoImportTasks and getExportTasks: the engine's
  // list the call's table row names, as values (call) or straight as the
  // answer's text (handleMessage).
  VQValue getTasks(const Args&);
  void writeTasks(std::string* out, const Args&);
  VQValue removeTask(const Args&);
  VQValue pauseTask(const Args&);
  VQValue loginUser(const Args&);
  VQValue logoutUser(const Args&);
  VQValue getAutoImportSources(const Args&);
  // The four choosers (doAutoImportSourceDialog, doImportDialog,
  // doAutoImportDialog, doExportDialog) answer false when the user closed
  // the chooser without a choice, so the page can tell a cancel from a
  // failure; null when no chooser was shown or what was chosen was refused.
  VQValue doAutoImportSourceDialog(const Args&);
  VQValue addImportFromSource(const Args&);
  VQValue addAutoImportFromSourceCall(const Args&);
  VQValue removeAutoImportSource(const Args&);
  VQValue getValtoken(const Args&);
  VQValue getServiceURL(const Args&);
  VQValue doimport(const Args&);
  VQValue doImportDialog(const Args&);
  VQValue doAutoImportDialog(const Args&);
  VQValue doExportDialog(const Args&);
  VQValue showPreferences(const Args&);
  VQValue getTaskErrors(const Args&);
  VQValue getDriveInfo(const Args&);
  VQValue getDriveStates(const Args&);
  VQValue setDriveInfo(const Args&);
  VQValue getDriveEnabled(const Args&);
  VQValue getDriveMulti(const Args&);
  VQValue getDriveShowShared(const Args&);
  VQValue setDriveEnabled(const Args&);
  VQValue setDriveMulti(const Args&);
  VQValue setDriveShowShared(const Args&);
  VQValue reloadDrive(const Args&);
  VQValue startTarkoLogin(const Args&);
  VQValue getTarkoLoginResponse(const Args&);

  bool monitorRunning();
  KestruneScriptDriveInfo driveInfo();
  // A folder chosen in a chooser titled titleKey (the strings' keys),
  // saved as a source of class cls.
  BR_MUST_CHECK brerror_t chooseSourceFolder(KestruneScriptReference* out, const char* cls, const char* titleKey,
                                             const char* msgKey);
  VQValue addFromSource(const Args& a, bool autoImport);

  struct Call;  // one page call: name, selector, argument kinds, handler, polled list
  static const Call s_calls[];
  // The row of the call name; NULL when there is none.
  static const Call* findCall(const std::string& name);
  // call() for e, the row found for name (NULL: none).
  VQValue callRow(const Call* e, int* answered, const std::string& name, const VQValue& taggedArgs);

  KestrunePageEngine* m_engine;
  KestrunePageDelegate* m_delegate;
  KestrunePageDialogs* m_dialogs;
  KestrunePageDrive* m_drive;
  VQUser* m_user = nullptr;
};

// Turns one tagged argument into its plain value (ints from "n", flags from
// "b", texts, arrays and maps decoded through); anything malformed is null.
VQValue KestrunePage__untag(const VQValue& tagged);

#endif
