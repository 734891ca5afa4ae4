// KestruneBackup: the desktop application.  Three windows of web pages
// (sign-in, the main page, the settings), each reaching the program only
// through the script object "xqx" that the bridge script below defines.
//
// The bridge answers only pages loaded from the program's own resource
// folder: every navigation elsewhere, in any frame, is refused and a main
// frame's link goes to the user's browser, so no foreign page ever lives in
// a view, and each message is checked against the view's address again.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestruneapp.h"
#include "kestruneimport.h"
#include "kestruneipc.h"
#include "kestrunelang.h"
#include "kestrunepage.h"
#include "kestrunesock.h"
#include "kestrunewebbridge.h"
#include "pfbundle.h"
#include "pfrunloop.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vqrpc.h"

namespace {

// A watched folder takes two events (its notes and its timer), and so does
// each auto-import's network watcher: room for a hundred auto-imports.
const int kRunLoopEvents = 512;

std::string g_uiDir;

bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The resource folder: KESTRUNE_UI_DIR, else "ui" beside or above the
// program, else the source tree's.
std::string findUIDir() {
  const char* env = getenv("KESTRUNE_UI_DIR");
  if (env && *env) return env;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& c : {dir + "/ui", dir + "/../ui"})
      if (isDir(c)) return c;
  }
  return KESTRUNE_SOURCE_UI_DIR;
}

std::string resourcePath(const std::string& name) {
  return KestruneLang__resourcePath(g_uiDir, name, false);
}

// "ui/<lang>/<page>.html" when the language has it, else "ui/<page>.html".
std::string pageURI(const char* page, const char* query) {
  std::string path = KestruneLang__resourcePath(g_uiDir, std::string(page) + ".html", true);
  // Encoded: a '#' or '?' in the folder's path must not end the path.
  std::string uri;
  if (kestrunesock__fileURL(&uri, path.c_str()) != BRERR_NONE) uri = "file://" + path;
  return uri + (query ? query : "");
}

// The sign-in page posts the password to the secure URL, which no page
// call answers: the program names it in the page's address ("secure").
std::string signinQuery(bool verify) {
  std::string q;
  VQValue secure = VQRPC__getServiceURLSecure();
  if (secure.kind() == VQValue::TEXT) {
    gchar* esc = g_uri_escape_string(secure.asText().c_str(), NULL, FALSE);
    q = std::string("?secure=") + esc;
    g_free(esc);
  }
  if (verify) q += q.empty() ? "?verify=1" : "&verify=1";
  return q;
}

// The texts of the window and dialog keys: "key<TAB>text" lines of
// "Localizable.strings", chosen by language as the pages are.  A key without
// a text reads as def, or as itself without one.
std::string localized(const char* key, const char* def = NULL) {
  static std::map<std::string, std::string>* table = NULL;
  if (!table) {
    table = new std::map<std::string, std::string>();
    std::ifstream in(resourcePath("Localizable.strings"));
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) (*table)[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  auto it = table->find(key ? key : "");
  if (it != table->end() && !it->second.empty()) return it->second;
  return def ? def : key ? key : "";
}

bool isOwnPage(const char* uri) { return KestruneApp__isOwnPage(g_uiDir, uri); }

// A browser that cannot be opened is said so, with the address in a field
// the user can select and copy; the dialog waits for nobody.  false then.
bool openInBrowser(const char* url) {
  const brerror_t rc = kestruneipc__openBrowser(url);
  if (rc == BRERR_NONE) return true;
  if (rc == BRERR_INVAL) return false;
  GtkWidget* dlg = gtk_message_dialog_new(NULL, (GtkDialogFlags)0, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                          localized("browser.none.title").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", localized("browser.none").c_str());
  GtkWidget* address = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(address), url);
  gtk_editable_set_editable(GTK_EDITABLE(address), FALSE);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))), address, FALSE, FALSE, 0);
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), NULL);
  gtk_widget_show_all(dlg);
  return false;
}

class GtkDialogs : public KestrunePageDialogs {
 public:
  GtkWindow* parent = NULL;
  bool choose(std::vector<std::string>* urls, const char* titleKey, const char* msgKey, bool multiple,
              bool foldersOnly, bool newFolder) override {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(
        localized(titleKey).c_str(), parent,
        foldersOnly ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, NULL);
    // GTK's chooser has no message line; the message heads the folder list.
    GtkWidget* msg = gtk_label_new(localized(msgKey).c_str());
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dlg), msg);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dlg), newFolder);
    // GTK opens on its recent files, empty on a new account and deaf to a
    // folder typed into the location field: start in the home folder.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), g_get_home_dir());
    // GTK's chooser of files only opens a folder, never chooses it: a
    // chooser of several files gets a button that takes the folder shown.
    const bool foldersToo = multiple && !foldersOnly;
    if (foldersToo)
      gtk_dialog_add_button(GTK_DIALOG(dlg), localized("import.dlg.folder").c_str(), GTK_RESPONSE_APPLY);
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    bool ok = response == GTK_RESPONSE_ACCEPT;
    if (ok) {
      GSList* list = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dlg));
      for (GSList* l = list; l; l = l->next) urls->push_back((const char*)l->data);
      g_slist_free_full(list, g_free);
    } else if (foldersToo && response == GTK_RESPONSE_APPLY) {
      gchar* folder = gtk_file_chooser_get_current_folder_uri(GTK_FILE_CHOOSER(dlg));
      if (folder) urls->push_back(folder);
      g_free(folder);
      ok = folder != NULL;
    }
    gtk_widget_destroy(dlg);
    return ok;
  }
  void alert(const char* titleKey, const char* buttonKey, const char* textKey) override {
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            localized(textKey).c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), localized(titleKey).c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), localized(buttonKey).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
  }
  bool openBrowser(const char* url) override { return openInBrowser(url); }
};

// The page calls over the application's import controller.
class ImportEngine : public KestrunePageEngine {
 public:
  KestruneImport* imp = NULL;

  std::vector<KestruneScriptTask> importTasks() override { return snap(imp->importTasks()); }
  std::vector<KestruneScriptTask> autoImportTasks() override { return snap(imp->autoImportTasks()); }
  std::vector<KestruneScriptTask> exportTasks() override { return snap(imp->exportTasks()); }
  int hasTask(const char* id) override {
    KestruneTask* t = NULL;
    if (imp->getTaskByID(&t, id) != BRERR_NONE) return 0;
    t->dnref();
    return 1;
  }
  int removeTask(const char* id) override {
    KestruneTask* t = NULL;
    if (imp->getTaskByID(&t, id) != BRERR_NONE) return 0;
    bool ok = imp->removeTask(t, false, true);
    t->dnref();
    return ok ? 1 : 0;
  }
  int pauseTask(const char* id, bool pause) override {
    KestruneTask* t = NULL;
    if (imp->getTaskByID(&t, id) != BRERR_NONE) return 1;
    imp->setTaskPaused(t, pause);
    t->dnref();
    return 0;
  }
  BR_MUST_CHECK brerror_t getTaskErrors(std::vector<KestruneScriptError>* out, const char* id) override {
    KestruneTask* t = NULL;
    brerror_t rc = imp->getTaskByID(&t, id);
    if (rc != BRERR_NONE) return rc;
    std::vector<VQTaskError*> errs = imp->getTaskErrors(t);
    for (VQTaskError* e : errs) {
      KestruneScriptError se;
      if (KestruneScriptError__fromError(&se, e->clientTaskError()) == BRERR_NONE) out->push_back(se);
    }
    KestruneImport__release(&errs);
    t->dnref();
    return BRERR_NONE;
  }
  std::vector<KestruneScriptReference> savedSources() override {
    std::vector<VQTaskReference*> refs = imp->savedSources();
    std::vector<KestruneScriptReference> r;
    for (VQTaskReference* ref : refs) {
      KestruneScriptReference s;
      if (KestruneScriptReference__fromReference(&s, ref->clientTaskReference()) == BRERR_NONE) r.push_back(s);
    }
    KestruneImport__release(&refs);
    return r;
  }
  BR_MUST_CHECK brerror_t getReference(KestruneScriptReference* out, const char* id) override {
    VQTaskReference* ref = NULL;
    brerror_t rc = imp->getReferenceWithID(&ref, id);
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptReference__fromReference(out, ref->clientTaskReference());
    ref->dnref();
    return rc;
  }
  BR_MUST_CHECK brerror_t createReference(KestruneScriptReference* out, const char* url, const char* cls,
                            const char* name) override {
    VQTaskReference* ref = NULL;
    brerror_t rc = imp->createReferenceWithURLs(&ref, std::vector<std::string>{url}, cls, name);
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptReference__fromReference(out, ref->clientTaskReference());
    ref->dnref();
    return rc;
  }
  int removeReference(const char* id) override { return imp->removeReferenceWithID(id); }
  BR_MUST_CHECK brerror_t queueImportForURLs(KestruneScriptTask* out, const std::vector<std::string>& urls, VQURI* dest,
                               uint32_t flags) override {
    KestruneTask* t = NULL;
    return done(out, &t, imp->queueImportTaskForURLs(&t, urls, dest, flags));
  }
  BR_MUST_CHECK brerror_t queueImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest, uint32_t flags) override {
    return fromSource(out, id, dest, flags, false);
  }
  BR_MUST_CHECK brerror_t queueAutoImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest,
                                     uint32_t flags) override {
    return fromSource(out, id, dest, flags, true);
  }
  BR_MUST_CHECK brerror_t queueExport(KestruneScriptTask* out, const std::vector<VQURI*>& uris, const char* dir) override {
    KestruneTask* t = NULL;
    // The controller takes a folder path; the chooser gives a file URL.
    gchar* path = g_filename_from_uri(dir, NULL, NULL);
    brerror_t rc = imp->queueExportTaskFromURIs(&t, uris, path ? path : dir);
    g_free(path);
    return done(out, &t, rc);
  }

 private:
  static std::vector<KestruneScriptTask> snap(std::vector<KestruneTask*> tasks) {
    std::vector<KestruneScriptTask> r;
    for (KestruneTask* t : tasks) {
      KestruneScriptTask s;
      if (KestruneScriptTask__fromTask(&s, t->clientTask()) == BRERR_NONE) r.push_back(s);
    }
    KestruneImport__release(&tasks);
    return r;
  }
  BR_MUST_CHECK static brerror_t done(KestruneScriptTask* out, KestruneTask** t, brerror_t rc) {
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptTask__fromTask(out, (*t)->clientTask());
    (*t)->dnref();
    return rc;
  }
  BR_MUST_CHECK brerror_t fromSource(KestruneScriptTask* out, const char* id, VQURI* dest, uint32_t flags, bool autoImport) {
    VQTaskReference* ref = NULL;
    brerror_t rc = imp->getReferenceWithID(&ref, id);
    if (rc != BRERR_NONE) return rc;
    KestruneTask* t = NULL;
    rc = autoImport ? imp->queueAutoImportTaskForSource(&t, ref, dest, flags)
                    : imp->queueImportTaskForSource(&t, ref, dest, flags);
    ref->dnref();
    return done(out, &t, rc);
  }
};

// The windows of the delegate: three top-level windows, each one web view.
class GtkShell : public KestruneAppShell {
 public:
  GtkDialogs* dialogs = NULL;
  KestruneAppDelegate* delegate = NULL;
  GtkWidget* signinWin = NULL;
  GtkWidget* browserWin = NULL;
  GtkWidget* prefsWin = NULL;
  WebKitWebView* signinView = NULL;
  WebKitWebView* browserView = NULL;
  WebKitWebView* prefsView = NULL;

  void showSignin(bool verify, bool hidden) override {
    hide(prefsWin, prefsView);
    hide(browserWin, browserView);
    open(&signinWin, &signinView, "Kestrune", pageURI("signin", signinQuery(verify).c_str()));
    if (!hidden) present(signinWin);
  }
  void showMain(bool hidden, bool load) override {
    if (!browserWin || load)
      open(&browserWin, &browserView, localized("main.window.title", "Kestrune Backup").c_str(),
           pageURI("browser", NULL));
    if (hidden) return;
    present(browserWin);
    hide(signinWin, signinView);
  }
  void showPrefs(const char* pane) override {
    std::string frag = pane && *pane ? std::string("#") + pane : std::string();
    open(&prefsWin, &prefsView, "Preferences", pageURI("preferences", frag.c_str()));
    present(prefsWin);
  }
  void hidePrefs() override {
    if (prefsWin) gtk_widget_hide(prefsWin);
  }
  void blankMain() override {
    if (browserView) webkit_web_view_load_uri(browserView, "about:blank");
  }
  void evaluateInMain(const char* script, std::function<void(const char*)> done) override {
    if (!browserView) {
      if (done) done(NULL);
      return;
    }
    auto* cb = new std::function<void(const char*)>(std::move(done));
    webkit_web_view_evaluate_javascript(browserView, script, -1, NULL, NULL, NULL, onEvaluated, cb);
  }
  void openBrowser(const char* url) override { openInBrowser(url); }
  bool askQuit() override {
    GtkWidget* dlg = gtk_message_dialog_new(NULL, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            localized("alert.active.title").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", localized("alert.quit.message").c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), localized("but.no").c_str(), GTK_RESPONSE_NO,
                           localized("but.yes").c_str(), GTK_RESPONSE_YES, NULL);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES);
    bool yes = gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_YES;
    gtk_widget_destroy(dlg);
    return yes;
  }
  void terminate() override { gtk_main_quit(); }

 private:
  void open(GtkWidget** win, WebKitWebView** view, const char* title, const std::string& uri) {
    if (*win) webkit_web_view_load_uri(*view, uri.c_str());
    else *win = newWindow(title, uri, view, win == &browserWin);
  }
  static void present(GtkWidget* win) {
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
  }
  static void hide(GtkWidget* win, WebKitWebView* view) {
    if (!win) return;
    webkit_web_view_load_uri(view, "about:blank");
    gtk_widget_hide(win);
  }
  static void onEvaluated(GObject* obj, GAsyncResult* res, gpointer data) {
    auto* done = static_cast<std::function<void(const char*)>*>(data);
    GError* err = NULL;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
    char* text = v && jsc_value_is_string(v) ? jsc_value_to_string(v) : NULL;
    if (err) g_error_free(err);
    if (*done) (*done)(text);
    g_free(text);
    if (v) g_object_unref(v);
    delete done;
  }
  GtkWidget* newWindow(const char* title, const std::string& uri, WebKitWebView** viewOut, bool dropTarget);
  GtkWidget* newMenuBar();
  static void onMenuShown(GtkWidget* menu, gpointer shell);
};

class GLibTimers : public KestruneAppTimers {
 public:
  int64_t nowMs() override { return g_get_monotonic_time() / 1000; }
  void after(int64_t ms, std::function<void()> fn) override {
    auto* f = new std::function<void()>(std::move(fn));
    g_timeout_add_full(G_PRIORITY_DEFAULT, (guint)ms, run, f, drop);
  }

 private:
  static gboolean run(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

std::string monitorPath() {
  char path[PATH_MAX];
  if (pfbundle__copyResourcePath("KestruneMonitor", "bin", NULL, path, sizeof(path)) == BRERR_NONE) return path;
  return "KestruneMonitor";
}

class App {
 public:
  App() : delegate(&shell, &timers, monitorPath()), script(&engine, &delegate, &dialogs, KestrunePage__monitorDrive()) {
    shell.dialogs = &dialogs;
    shell.delegate = &delegate;
    delegate.setScript(&script);
  }

  ImportEngine engine;
  GtkDialogs dialogs;
  GtkShell shell;
  GLibTimers timers;
  KestruneAppDelegate delegate;
  KestruneScript script;
  brsocket_t listener = BRSOCKET_INVALID;

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer viewp) {
    App* app = s_app;
    WebKitWebView* view = WEBKIT_WEB_VIEW(viewp);
    if (!isOwnPage(webkit_web_view_get_uri(view))) {
      VQLog("APP", BRLOG_SEVERITY_WARNING, "script call from a foreign page refused");
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    // A chooser or alert the call opens belongs to the asking page's window.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) app->dialogs.parent = GTK_WINDOW(top);
    KestruneWebBridge__answer(&app->script, value, reply);
    return TRUE;
  }

  // WebKit hands a page the names of dropped files but never their paths:
  // the main view keeps the addresses the drag offers, and when they are
  // dropped gives them to the page ("XQX.dropped"), which imports them.
  static void onDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                         gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    s_dragContext = ctx;
    s_dragURIs.clear();
    for (gchar** u = uris; *u; u++) s_dragURIs.push_back(*u);
    g_strfreev(uris);
  }
  static gboolean onDragDrop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer) {
    if (ctx != s_dragContext || s_dragURIs.empty()) return FALSE;
    std::string list;
    for (const std::string& u : s_dragURIs) {
      std::string quoted;
      for (char c : u) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      list += (list.empty() ? "[\"" : ",\"") + quoted + "\"";
    }
    s_dragURIs.clear();
    s_dragContext = NULL;
    s_app->shell.evaluateInMain(("XQX.dropped(" + list + "])").c_str(), nullptr);
    return FALSE;  // WebKit ends the drop as usual
  }
  static GdkDragContext* s_dragContext;  // only compared, never used
  static std::vector<std::string> s_dragURIs;

  // A page's alert: its message shown as plain text, never as a format.
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* d, gpointer) {
    if (webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    const char* msg = webkit_script_dialog_get_message(d);
    VQLog("APP", BRLOG_SEVERITY_INFO, "page alert with '%s'", msg ? msg : "");
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dlg = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : NULL, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", msg ? msg : "");
    gtk_window_set_title(GTK_WINDOW(dlg), "Kestrune Alert");
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return TRUE;
  }

  // A page whose renderer died (killed, out of memory, crashed) is loaded
  // again: left alone the window stays blank for good.  One that dies again
  // before its reload has finished is left blank, so a page that kills its
  // renderer each time does not spin.
  static void onRendererGone(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer) {
    if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    bool again = g_object_get_data(G_OBJECT(view), kReloading) != NULL;
    VQLog("APP", again ? BRLOG_SEVERITY_ERROR : BRLOG_SEVERITY_WARNING, "page renderer ended (%d)%s", (int)why,
          again ? " during its reload: the page stays blank" : ": loading the page again");
    if (again) return;
    g_object_set_data(G_OBJECT(view), kReloading, GINT_TO_POINTER(1));
    webkit_web_view_reload(view);
  }
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) g_object_set_data(G_OBJECT(view), kReloading, NULL);
  }
  static constexpr const char* kReloading = "kestrune-reloading";

  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    // The delegate blanks the views it hides.
    if (isOwnPage(uri) || (uri && strcmp(uri, "about:blank") == 0)) return FALSE;
    webkit_policy_decision_ignore(d);
    if (uri && (strncmp(uri, "http:", 5) == 0 || strncmp(uri, "https:", 6) == 0) &&
        webkit_navigation_action_is_user_gesture(a))
      openInBrowser(uri);
    return TRUE;
  }

  // Requests of other programs on the application's socket.
  static gboolean onSocket(gint, GIOCondition, gpointer) {
    App* app = s_app;
    kestrunesock_request_s req;
    // A few per wake, so a flood of requests cannot hold the main loop.
    for (int i = 0; i < 8; i++) {
      brerror_t rc = kestrunesock__serveOne(&req, app->listener);
      if (rc == BRERR_NONE) app->delegate.handleRequest(req);
      else if (rc == BRERR_TIMEDOUT || rc == BRERR_UNSPECIFIED) break;
    }
    return G_SOURCE_CONTINUE;
  }

  static App* s_app;
};

App* App::s_app = NULL;
GdkDragContext* App::s_dragContext = NULL;
std::vector<std::string> App::s_dragURIs;

GtkWidget* GtkShell::newWindow(const char* title, const std::string& uri, WebKitWebView** viewOut, bool dropTarget) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  KestruneWebBridge__install(ucm);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_signal_connect(ucm, "script-message-with-reply-received::xqx", G_CALLBACK(App::onMessage), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(App::onPolicy), NULL);
  g_signal_connect(view, "script-dialog", G_CALLBACK(App::onScriptDialog), NULL);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(App::onRendererGone), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(App::onLoadChanged), NULL);
  // Only the main page takes dropped files (to import them); a drop
  // anywhere else would only try to open the file, which the navigation
  // policy refuses anyway.
  if (!dropTarget) {
    gtk_drag_dest_unset(view);
  } else {
    g_signal_connect(view, "drag-data-received", G_CALLBACK(App::onDragData), NULL);
    g_signal_connect(view, "drag-drop", G_CALLBACK(App::onDragDrop), NULL);
  }
  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // The sign-in page talks to the service's own URL from a file page.
  webkit_settings_set_allow_universal_access_from_file_urls(s, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(s, TRUE);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), 900, 640);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), newMenuBar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  // Closing a window hides it; the application keeps running.
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  *viewOut = WEBKIT_WEB_VIEW(view);
  dialogs->parent = GTK_WINDOW(win);
  return win;
}

// The application menu of every window: settings, help and quit, each the
// delegate's; whether an item can be chosen is asked as the menu opens.
GtkWidget* GtkShell::newMenuBar() {
  struct Item {
    const char* key;
    const char* def;
    kestruneapp_menuitem_e item;
    void (*act)(GtkMenuItem*, gpointer);
  } items[] = {
      {"menu.preferences", "Preferences...", KESTRUNEAPP_MENU_SETTINGS,
       [](GtkMenuItem*, gpointer d) { static_cast<KestruneAppDelegate*>(d)->showKestrunePreferences(); }},
      {"menu.help", "Kestrune Backup Help", KESTRUNEAPP_MENU_HELP,
       [](GtkMenuItem*, gpointer d) { static_cast<KestruneAppDelegate*>(d)->showKestruneHelp(); }},
      {"menu.quit", "Quit Kestrune Backup", KESTRUNEAPP_MENU_QUIT,
       [](GtkMenuItem*, gpointer d) { static_cast<KestruneAppDelegate*>(d)->requestQuit(); }},
  };
  GtkWidget* menu = gtk_menu_new();
  for (const Item& it : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(localized(it.key, it.def).c_str());
    g_object_set_data(G_OBJECT(mi), "kestrune-item", GINT_TO_POINTER(it.item + 1));
    g_signal_connect(mi, "activate", G_CALLBACK(it.act), delegate);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  g_signal_connect(menu, "show", G_CALLBACK(onMenuShown), this);
  GtkWidget* top = gtk_menu_item_new_with_label(localized("main.window.title", "Kestrune Backup").c_str());
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return bar;
}

void GtkShell::onMenuShown(GtkWidget* menu, gpointer shellp) {
  GtkShell* shell = static_cast<GtkShell*>(shellp);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    int item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), "kestrune-item"));
    if (item > 0)
      gtk_widget_set_sensitive(GTK_WIDGET(l->data),
                               shell->delegate->validateMenuItem((kestruneapp_menuitem_e)(item - 1)));
  }
  g_list_free(children);
}

// SIGTERM is the system's power-off: quit without asking.
gboolean onTerm(gpointer) {
  App::s_app->delegate.powerOff();
  App::s_app->delegate.requestQuit();
  return G_SOURCE_CONTINUE;
}

// Hands the request to an application that already runs.  0 when it took
// it; -23 when one answers but took nothing.
BR_MUST_CHECK brerror_t handOver(const kestrunesock_request_s& req) {
  brerror_t rc = kestrunesock__send(req);
  if (rc == BRERR_NONE || rc == BRERR_NOENT || rc == BRERR_NOTAUTH) return rc;
  fprintf(stderr, "The running application did not take the request: %d\n", rc);
  return BRERR_EXISTS;
}

}  // namespace

int main(int argc, char** argv) {
  VQBundle__setName("KestruneBackup");
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  kestruneapp_args_s args;
  if (KestruneApp__parseArgs(&args, argc, argv) != BRERR_NONE) {
    fprintf(stderr, "Nothing to import\n");
    return 2;
  }
  if (args.install && KestruneApp__removeLoginItems() != BRERR_NONE) fprintf(stderr, "Can't remove the login items\n");
  kestrunesock_request_s req;
  req.verb = args.import ? KESTRUNESOCK_IMPORT : args.showPreferences ? KESTRUNESOCK_SHOWPREFERENCES : KESTRUNESOCK_REOPEN;
  req.urls = args.importURLs;
  // One application per user: a second start hands its request over.
  brerror_t sent = handOver(req);
  if (sent == BRERR_NONE) return 0;
  if (sent == BRERR_EXISTS) return 1;
  brsocket_t listener = BRSOCKET_INVALID;
  brerror_t lrc = kestrunesock__listen(&listener);
  if (lrc == BRERR_EXISTS) {
    // One started meanwhile; it may hold the name and not listen yet.
    for (int i = 0; i < 50; i++) {
      if ((sent = handOver(req)) != BRERR_NOENT) break;
      usleep(100000);
    }
    return sent == BRERR_NONE ? 0 : 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "No display\n");
    kestrunesock__unlisten(listener);
    return 1;
  }
  VQLog_init();
  if (lrc != BRERR_NONE)
    VQLog("APP", BRLOG_SEVERITY_WARNING, "No application socket (%d (%s)): other programs can't reach this one", lrc,
          brerror_tostring(lrc));
  g_uiDir = findUIDir();
  KestruneLang__logAvailable(g_uiDir);
  // The auto-imports' folder and network watchers live on this thread's run
  // loop, which GLib's main loop serves; it is there before the queue
  // restores the first of them.
  brem_s* runloop = NULL;
  brerror_t lprc = pfrunloop__newMain(&runloop, kRunLoopEvents);
  if (lprc != BRERR_NONE)
    VQLog("APP", BRLOG_SEVERITY_WARNING, "No run loop (%d (%s)): auto-imports will not watch their sources", lprc,
          brerror_tostring(lprc));
  App* app = new App();
  App::s_app = app;
  app->listener = listener;
  brerror_t irc = KestruneImport__new(&app->engine.imp, 0);
  if (irc != BRERR_NONE) {
    VQLog("APP", BRLOG_SEVERITY_ERROR, "cannot make the task queue: %d (%s)", irc, brerror_tostring(irc));
    pfrunloop__destroyMain(runloop);
    // The socket file goes, so that the next start need not probe it.
    kestrunesock__unlisten(listener);
    delete app;
    brerror__discard(VQLog_deinit());  // the log sink is gone: nowhere left to report
    return 1;
  }
  app->delegate.setImport(app->engine.imp);
  app->delegate.setShouldShowPreferences(args.showPreferences);
  guint watch = listener != BRSOCKET_INVALID ? g_unix_fd_add(listener, G_IO_IN, App::onSocket, NULL) : 0;
  guint term = g_unix_signal_add(SIGTERM, onTerm, NULL);
  app->delegate.didFinishLaunching();
  if (args.import) app->delegate.importFromService(args.importURLs);
  gtk_main();
  g_source_remove(term);
  if (watch) g_source_remove(watch);
  kestrunesock__unlisten(listener);
  app->delegate.willTerminate();
  app->engine.imp->dnref();
  delete app;
  pfrunloop__destroyMain(runloop);
  brerror__discard(VQLog_deinit());  // the log sink is gone: nowhere left to report
  return 0;
}
