// kmonapp: the monitor application around the service thread: the
// single-instance probe, the status menu as a model computed from the
// state, the menu's actions and the daily update check.
//
// The menu model is plain data, so it is the same whether an indicator shows
// it or not (without a display the monitor runs without one).  Titles are the
// texts of localisation keys from "KestruneMonitor.strings" in the
// resource folder ("key<TAB>text" lines); a key without a text reads as
// itself.
//
// Log domain "APP".
#ifndef KMONAPP_H
#define KMONAPP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"

// 1 when another instance answers on the monitor's socket, else 0; a stale
// socket file is removed.  The socket's private folder is checked first
// (kestruneipc__monitorSocketPath): 0 when it is refused.  Lines on standard output.
int kmonapp__checkRunning();

enum kmonmenu_action_e {
  KMONMENU_NONE = 0,
  KMONMENU_RELOAD,
  KMONMENU_OPEN,
  KMONMENU_WEB,
  KMONMENU_SETTINGS,
  KMONMENU_HELP,
  KMONMENU_UNINSTRUCTIONS,
  KMONMENU_CHECKUPDATE,
  KMONMENU_SHUTDOWN,
};

struct kmonmenu_item_s {
  bool separator;
  std::string key;    // the localisation key of the title
  std::string title;  // its text, formatted
  bool enabled;
  kmonmenu_action_e action;
};

// A volume that is not running, as the menu shows it.
struct kmonmenu_drive_s {
  std::string name;
  bool givenUp = false;  // false: it is being started again
  std::string reason;
};

// What the menu is computed from.
struct kmonmenu_state_s {
  bool hasToken = false;
  std::string name;  // empty while not yet known
  bool driveOff = false;
  bool updateChecking = false;
  bool hasUpdateURL = false;
  std::string version;
  std::vector<kmonmenu_drive_s> down;  // volumes not running, in slot order
};

// The localised text of key (the key itself when there is none).
std::string kmonapp__string(const char* key);
// Drops the loaded strings so the next call reads the file again.
void kmonapp__reloadStrings();

// The first line reads "Signed in as <name>" once the name is known, else
// "Signing in…" (a token without a name yet) or "Not signed in"; under the
// version, one disabled line for each volume that is down
// ("status.menu.driverestarting" with its name, "status.menu.drivegivenup"
// with its name and the reason).
std::vector<kmonmenu_item_s> kmonapp__buildMenu(const kmonmenu_state_s& state);

// The state now: token and name under g_kmonsuper.mtx, the volumes that are
// down, "drive.enabled", and the update checker's state.
kmonmenu_state_s kmonapp__currentState();

// The daily update check.  Time comes from tick(now) calls (milliseconds of
// any monotonic clock); the first check is due 30 s after start(now), then
// every 86400 s.  A check asked for while one runs is dropped.
class KMonUpdater {
 public:
  // Starts one check; the answer comes back through onResult.  NULL: the
  // shell's asynchronous check.
  typedef brerror_t (*starter_t)(KMonUpdater* self);
  // Shows a panel that blocks nothing (title key, text key, url or NULL;
  // failure: NULL, or why a check failed, put into the text, and the panel
  // then offers to try again).
  typedef void (*panel_t)(const char* titleKey, const char* textKey, const char* url, const char* failure);

  KMonUpdater(starter_t starter, panel_t panel) : m_starter(starter), m_panel(panel) {}
  void start(int64_t now);
  void tick(int64_t now);
  void checkFromMenu();
  // The answer of a check: an http or https address, or NULL; failed: 0
  // when the update service answered, else why it did not.  A failed check
  // asked for from the menu says so with the reason ("upgrade.titlefailed",
  // "upgrade.failed") and offers to try again; only an answer says there is
  // no update.  A failed timer check is logged only.
  void onResult(const char* url, brerror_t failed = BRERR_NONE);

  bool checking() const { return m_checking; }
  const std::string& updateURL() const { return m_url; }
  int64_t nextDue() const { return m_due; }
  int checksStarted() const { return m_started; }

 private:
  void checkStart();
  starter_t m_starter;
  panel_t m_panel;
  bool m_checking = false;
  bool m_fromMenu = false;
  std::string m_url;
  int64_t m_due = -1;
  int m_started = 0;
};

// The process's updater (made by the program; NULL in tests).
extern KMonUpdater* g_kmonupdater;

// Shows a notice that blocks nothing (the program's panel; NULL: logged
// only).  Set before the menu is used.
extern void (*g_kmonapp_notice)(const char* title, const char* text);

// Opens address with xdg-open (one argument) when it is http or https;
// BRERR_INVAL otherwise.  When no browser can be opened (BRERR_NOENT: no
// xdg-open; BRERR_UNSPECIFIED: it could not be started) the user is told so
// with the address to copy ("browser.none.title", "browser.none").
BR_MUST_CHECK brerror_t kmonapp__openURL(const char* address);
// Runs a menu action.  Open, settings and shut-down go to the running
// desktop application as requests on its socket (kestrunesock.h); without
// one, open and settings start it (settings with "-show-preferences 1") and
// shut-down does nothing.
void kmonapp__perform(kmonmenu_action_e action);

#endif
