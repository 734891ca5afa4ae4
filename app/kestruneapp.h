// kestruneapp: the desktop application's delegate, everything of the
// program's start, sign-in, sign-out, file imports from other programs and
// quit that is not window work.  The windows and web views stand behind
// KestruneAppShell (GTK in the program, a recording fake in tests) and time
// behind KestruneAppTimers, so all of it runs without a display.
//
// Sign-in hands the session token to the credential store, the service
// cache, the task queue, the page script object and the monitor; sign-out
// takes it back from each.  The monitor counts as running when its socket
// answers; otherwise it is started (fork/exec, nothing but descriptors 0-2
// inherited), at most once per 0.2 s.  From the start on, the monitor is
// looked for every KESTRUNEAPP_WATCH_MS: one that is gone (killed, crashed)
// is started again, at most once per KESTRUNEAPP_WATCH_GRACE_MS so a slow
// start is not doubled, and handed the session, so the drives come back
// without the user doing anything.  The monitor is given the token again
// until it takes it, 0.5 s after a failure, doubling up to 30 s, and no
// more once the user signs out or signs in anew.
//
// Files handed over before the main page is up wait until that page reports
// it is ready, are imported once into the folder the page shows, and are
// then forgotten.
//
// Everything runs on the main thread.  Log domain "APP"; no line carries
// the token.
#ifndef KESTRUNEAPP_H
#define KESTRUNEAPP_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brerror.h"
#include "kestrunepage.h"
#include "kestrunesock.h"

class KestruneImport;

#define KESTRUNEAPP_MONITOR_ID "com.kestrune.KestruneMonitor"
#define KESTRUNEAPP_REMOTEACCESS_ID "com.kestrune.KestruneRemoteAccess"
// A monitor start asked for sooner than this after the last is refused.
#define KESTRUNEAPP_RESTART_MS 200
#define KESTRUNEAPP_WATCH_MS 1000
#define KESTRUNEAPP_WATCH_GRACE_MS 5000
#define KESTRUNEAPP_RETRY_FIRST_MS 500
#define KESTRUNEAPP_RETRY_MAX_MS 30000

// What the command line asks for.
struct kestruneapp_args_s {
  bool install = false;          // "--install" anywhere
  bool showPreferences = false;  // "-show-preferences" with a true value (kestruneipc__isTrue)
  bool import = false;           // "--import" was given
  std::vector<std::string> importURLs;  // its files as "file://" addresses
};

// Reads argv (argv[0] is the program).  "--import" takes every later
// argument as a file; a file that does not exist is logged and left out.
// Other arguments are ignored.  0; BRERR_INVAL when "--import" leaves no file (*out
// untouched).
BR_MUST_CHECK brerror_t KestruneApp__parseArgs(kestruneapp_args_s* out, int argc, const char* const* argv);

// Removes the desktop's autostart entries of the monitor and the
// remote-access helper ("<id>.desktop" in $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart).  0 when none is left (also when there were none);
// else the mapped error of the first removal that failed.
BR_MUST_CHECK brerror_t KestruneApp__removeLoginItems();

// True when uri is a page of the program's own resource folder uiDir (the
// folder's real path when it has one): "file://" + that path + "/", with the
// path percent-decoded, and then no "..".  Only these pages may call the
// script object and stay in a view.
// NULL or an empty uri: false.
bool KestruneApp__isOwnPage(const std::string& uiDir, const char* uri);

// The help address before sign-in (or when the service gives none).
#define KESTRUNEAPP_SUPPORT_URL "https://www.kestrune.com/support"

// The application menu's items that the delegate answers for.
enum kestruneapp_menuitem_e { KESTRUNEAPP_MENU_SETTINGS, KESTRUNEAPP_MENU_HELP, KESTRUNEAPP_MENU_QUIT };

// The windows: GTK in the program.
class KestruneAppShell {
 public:
  virtual ~KestruneAppShell() {}
  // The sign-in page (with "?verify=1" when verify) in its window; the main
  // and settings views blank and hidden; the window shown unless hidden.
  virtual void showSignin(bool verify, bool hidden) = 0;
  // The main window, its page loaded when load; the sign-in view blank and
  // hidden; shown unless hidden.
  virtual void showMain(bool hidden, bool load) = 0;
  // The settings page with pane as the fragment (NULL: none), shown.
  virtual void showPrefs(const char* pane) = 0;
  virtual void hidePrefs() = 0;
  // The main view loads "about:blank".
  virtual void blankMain() = 0;
  // Runs script in the main page; done (when given) gets the answer when it
  // is a text, else NULL.  done may run later, on the main thread.
  virtual void evaluateInMain(const char* script, std::function<void(const char* text)> done) = 0;
  // Opens url in the user's browser.
  virtual void openBrowser(const char* url) = 0;
  // The quit question; true: quit now.
  virtual bool askQuit() = 0;
  // Ends the main loop; the program then calls willTerminate.
  virtual void terminate() = 0;
};

// Time: the program's monotonic clock and main-loop timers; a clock the
// test drives in tests.
class KestruneAppTimers {
 public:
  virtual ~KestruneAppTimers() {}
  virtual int64_t nowMs() = 0;
  // Runs fn on the main thread once ms have passed (0: the next pass).
  virtual void after(int64_t ms, std::function<void()> fn) = 0;
};

class KestruneAppDelegate : public KestrunePageDelegate {
 public:
  // monitorPath: the monitor program.  Nothing is taken over; shell and
  // timers must outlive the object.
  KestruneAppDelegate(KestruneAppShell* shell, KestruneAppTimers* timers, std::string monitorPath);
  ~KestruneAppDelegate() override;
  KestruneAppDelegate(const KestruneAppDelegate&) = delete;
  KestruneAppDelegate& operator=(const KestruneAppDelegate&) = delete;

  // The page script object and the task controller (borrowed; set before
  // didFinishLaunching).
  void setScript(KestruneScript* script) { m_script = script; }
  void setImport(KestruneImport* import) { m_import = import; }
  // Show the settings once the main page is up ("-show-preferences 1").
  void setShouldShowPreferences(bool on);

  // Start: a token in the old plain preference moves to the credential
  // store, the service cache starts, the monitor is asked for (and so
  // started) and watched from then on, then the sign-in page: hidden with
  // "?verify=1" when a token is stored, else visible.
  void didFinishLaunching();
  // The system powers off: the quit asks nothing.
  void powerOff() { m_quitWithoutWarning = true; }
  // The quit as the user or another program asks for it: asks unless the
  // system powers off, then ends the main loop.  true when quitting.
  bool requestQuit();
  // After the main loop: the main view blank, the task queue shut down
  // (sources saved, tasks cancelled, its thread joined), the service cache
  // ended, the monitor asked to end.
  void willTerminate();
  // A second start, or the desktop's launcher: the current view.
  void handleReopen();
  // A request from the application's socket.
  void handleRequest(const kestrunesock_request_s& req);
  // Files from another program: imported now while the main page is up,
  // else kept until it reports it is ready.  An empty list is ignored.
  void importFromService(const std::vector<std::string>& urls);

  // The menu: whether item can be chosen now (the settings only while the
  // main page is the current view; every other item always).
  bool validateMenuItem(kestruneapp_menuitem_e item) const;
  // The settings item: the settings page with no pane.
  void showKestrunePreferences() { showPreferences(NULL); }
  // The help item: the signed-in user's help address from the service,
  // else (nobody signed in, or the service gives none) the support page,
  // in the browser.
  void showKestruneHelp();

  // KestrunePageDelegate
  bool loginUser(const char* token) override;
  void logoutUser() override;
  void notifyUIReady() override;
  void showPreferences(const char* pane) override;
  bool isChildRunning(const char* bundleid) override;
  bool startChild(const char* bundleid, bool onLogin) override;
  // Asks the running monitor to end: true when one was running.
  bool stopChild(const char* bundleid);

  bool inMainUI() const { return m_inMainUI; }
  size_t pendingImports() const { return m_pending.size(); }

  // The monitor answers on its socket.
  static bool monitorAnswers();

 private:
  void doLoginDisplay();
  void displayLoginUI(bool verify, bool hidden);
  void displayMainUI(bool hidden);
  void setUser(VQUser* user);
  void tryZVMonLogin(uint64_t generation, std::string token);
  void handOverSession(const std::string& token);
  void watchMonitor();
  void scheduleWatch();
  bool startChildInternal();
  void performImportNow(const std::vector<std::string>& urls);
  void migrateOldToken();

  KestruneAppShell* m_shell;
  KestruneAppTimers* m_timers;
  std::string m_monitorPath;
  KestruneScript* m_script = nullptr;
  KestruneImport* m_import = nullptr;
  bool m_inMainUI = false;
  bool m_showPrefs = false;
  bool m_quitWithoutWarning = false;
  bool m_dontShowFirstTime = true;
  bool m_verifying = false;  // the sign-in page checks a stored session
  std::vector<std::vector<std::string>> m_pending;
  int64_t m_lastLaunch = -1;
  // Set by willTerminate: the monitor it stops is never started again by a
  // page's late call.
  bool m_terminating = false;
  uint64_t m_loginGeneration = 0;  // each sign-in and sign-out ends the older retries
  int64_t m_retryDelay = KESTRUNEAPP_RETRY_FIRST_MS;
  // Lets a late evaluation answer know the delegate is gone.
  std::shared_ptr<bool> m_alive;
};

#endif
