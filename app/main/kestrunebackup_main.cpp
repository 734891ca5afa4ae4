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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestruneimport.h"
#include "kestrunepage.h"
#include "pfcredstore.h"
#include "pfprefs.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vquri.h"
#include "vquser.h"
#include "zvmoncontrol.h"

namespace {

const char* const kMonitorDomain = "com.kestrune.KestruneMonitor";

std::string g_uiDir;

bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The resource folder: KESTRUNE_UI_DIR, else "ui" beside or above the
// program, else the source tree's.
std::string findUIDir(const char* argv0) {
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
  (void)argv0;
  return KESTRUNE_SOURCE_UI_DIR;
}

// The file name in the language's folder of the resource folder when it is
// there, else in the resource folder itself.
std::string resourcePath(const std::string& name) {
  std::string lang;
  const char* l = getenv("LANGUAGE");
  if (!l || !*l) l = getenv("LANG");
  if (l) {
    lang = l;
    lang = lang.substr(0, lang.find_first_of(":_.@"));
  }
  if (!lang.empty() && lang.find('/') == std::string::npos && lang != "..") {
    std::string p = g_uiDir + "/" + lang + "/" + name;
    if (isFile(p)) return p;
  }
  return g_uiDir + "/" + name;
}

// "ui/<lang>/<page>.html" when the language has it, else "ui/<page>.html".
std::string pageURI(const char* page, const char* query) {
  std::string path = resourcePath(std::string(page) + ".html");
  char* real = realpath(path.c_str(), NULL);
  std::string uri = std::string("file://") + (real ? real : path.c_str());
  free(real);
  return uri + (query ? query : "");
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

// True for an address inside the resource folder.
bool isOwnPage(const char* uri) {
  if (!uri) return false;
  char* real = realpath(g_uiDir.c_str(), NULL);
  std::string prefix = std::string("file://") + (real ? real : g_uiDir.c_str()) + "/";
  free(real);
  return strncmp(uri, prefix.c_str(), prefix.size()) == 0 && !strstr(uri + prefix.size(), "..");
}

void openInBrowser(const char* url) {
  const char* argv[] = {"xdg-open", url, NULL};
  GError* err = NULL;
  if (!g_spawn_async(NULL, (char**)argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, &err)) {
    VQLog("APP", 2, "cannot open the browser: %s", err->message);
    g_error_free(err);
  }
}

// The bridge script: each call posts {name, args} with the arguments tagged
// by kind and returns the program's answer as a Promise.
std::string bridgeScript() {
  std::string names;
  for (const std::string& n : KestruneScript::names()) names += (names.empty() ? "\"" : ",\"") + n + "\"";
  return "(function(){if(window.xqx)return;"
         "function tag(v){if(v===undefined||v===null)return {u:''};"
         "switch(typeof v){case 'string':return {s:v};case 'number':return {n:String(v)};"
         "case 'boolean':return {b:v?'1':'0'};}"
         "if(Array.isArray(v))return {a:v.map(tag)};"
         "if(typeof v==='object'){var o={};Object.keys(v).forEach(function(k){o[k]=tag(v[k]);});return {o:o};}"
         "return {u:''};}"
         "var h=window.webkit.messageHandlers.xqx,x={};"
         "[" + names + "].forEach(function(n){x[n]=function(){"
         "return h.postMessage({name:n,args:Array.prototype.map.call(arguments,tag)})"
         ".then(function(r){return r===undefined?null:r;});};});"
         "Object.freeze(x);Object.defineProperty(window,'xqx',{value:x});})();";
}

class GtkDialogs : public KestrunePageDialogs {
 public:
  GtkWindow* parent = NULL;
  bool choose(std::vector<std::string>* urls, const char* titleKey, const char* msgKey, bool multiple,
              bool foldersOnly, bool newFolder) override {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(
        localized(titleKey).c_str(), parent, foldersOnly ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, NULL);
    // GTK's chooser has no message line; the message heads the folder list.
    GtkWidget* msg = gtk_label_new(localized(msgKey).c_str());
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dlg), msg);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dlg), newFolder);
    bool ok = gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT;
    if (ok) {
      GSList* list = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dlg));
      for (GSList* l = list; l; l = l->next) urls->push_back((const char*)l->data);
      g_slist_free_full(list, g_free);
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
  bool openBrowser(const char* url) override {
    openInBrowser(url);
    return true;
  }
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
    if (pause)
      t->pauseTask();
    else
      t->unpauseTask();
    t->dnref();
    return 0;
  }
  brerror_t getTaskErrors(std::vector<KestruneScriptError>* out, const char* id) override {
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
  brerror_t getReference(KestruneScriptReference* out, const char* id) override {
    VQTaskReference* ref = NULL;
    brerror_t rc = imp->getReferenceWithID(&ref, id);
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptReference__fromReference(out, ref->clientTaskReference());
    ref->dnref();
    return rc;
  }
  brerror_t createReference(KestruneScriptReference* out, const char* url, const char* cls,
                            const char* name) override {
    VQTaskReference* ref = NULL;
    brerror_t rc = imp->createReferenceWithURLs(&ref, std::vector<std::string>{url}, cls, name);
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptReference__fromReference(out, ref->clientTaskReference());
    ref->dnref();
    return rc;
  }
  int removeReference(const char* id) override { return imp->removeReferenceWithID(id); }
  brerror_t queueImportForURLs(KestruneScriptTask* out, const std::vector<std::string>& urls, VQURI* dest,
                               uint32_t flags) override {
    KestruneTask* t = NULL;
    return done(out, &t, imp->queueImportTaskForURLs(&t, urls, dest, flags));
  }
  brerror_t queueImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest, uint32_t flags) override {
    return fromSource(out, id, dest, flags, false);
  }
  brerror_t queueAutoImportForSource(KestruneScriptTask* out, const char* id, VQURI* dest,
                                     uint32_t flags) override {
    return fromSource(out, id, dest, flags, true);
  }
  brerror_t queueExport(KestruneScriptTask* out, const std::vector<VQURI*>& uris, const char* dir) override {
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
  static brerror_t done(KestruneScriptTask* out, KestruneTask** t, brerror_t rc) {
    if (rc != BRERR_NONE) return rc;
    rc = KestruneScriptTask__fromTask(out, (*t)->clientTask());
    (*t)->dnref();
    return rc;
  }
  brerror_t fromSource(KestruneScriptTask* out, const char* id, VQURI* dest, uint32_t flags, bool autoImport) {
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

class App : public KestrunePageDelegate {
 public:
  App() : script(&engine, this, &dialogs, KestrunePage__monitorDrive()) {}

  ImportEngine engine;
  GtkDialogs dialogs;
  KestruneScript script;
  GtkWidget* signinWin = NULL;
  GtkWidget* browserWin = NULL;
  GtkWidget* prefsWin = NULL;
  WebKitWebView* browserView = NULL;
  gint64 lastStart = 0;

  bool loginUser(const char* token) override {
    VQUser* user = NULL;
    brerror_t rc = VQUser__newWithValtoken(&user, token, 0);
    if (rc != BRERR_NONE) {
      VQLog("APP", 2, "sign-in refused: %d", rc);
      return false;
    }
    script.setUser(user);
    engine.imp->notifyUserChange(user);
    user->dnref();
    rc = pfcredstore__setItem(VQBundle__identifier().c_str(), "valtoken", token);
    if (rc != BRERR_NONE) VQLog("APP", 2, "cannot store the session: %d", rc);
    int mrc = ZVMonControl::sharedControl()->setLoggedInUser(token);
    if (mrc != 0) VQLog("APP", 4, "monitor not told of the sign-in: %d", mrc);
    gtk_widget_hide(signinWin);
    showBrowser();
    return true;
  }
  void logoutUser() override {
    brerror_t rc = pfcredstore__deleteItem(VQBundle__identifier().c_str(), "valtoken");
    if (rc != BRERR_NONE && rc != BRERR_NOENT) VQLog("APP", 2, "cannot remove the session: %d", rc);
    int mrc = ZVMonControl::sharedControl()->setLoggedInUser(NULL);
    if (mrc != 0) VQLog("APP", 4, "monitor not told of the sign-out: %d", mrc);
    engine.imp->notifyUserChange(NULL);
    if (browserWin) gtk_widget_hide(browserWin);
    if (prefsWin) gtk_widget_hide(prefsWin);
    showSignin(NULL);
  }
  void notifyUIReady() override {}
  void showPreferences(const char* pane) override {
    if (pane && strcmp(pane, "hide") == 0) {
      if (prefsWin) gtk_widget_hide(prefsWin);
      return;
    }
    std::string frag = pane && *pane ? std::string("#") + pane : std::string();
    if (!prefsWin) prefsWin = newWindow("Preferences", pageURI("preferences", frag.c_str()), NULL);
    gtk_widget_show_all(prefsWin);
    gtk_window_present(GTK_WINDOW(prefsWin));
  }
  bool isChildRunning(const char*) override {
    ZVMonDriveStatus st;
    if (ZVMonControl::sharedControl()->getDriveStatus(&st) == BRERR_NONE) return true;
    // Starting a stopped monitor at most once per 0.2 s.
    gint64 now = g_get_monotonic_time();
    if (now - lastStart >= 200000) startChild(kMonitorDomain, false);
    return false;
  }
  bool startChild(const char*, bool) override {
    lastStart = g_get_monotonic_time();
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    std::string mon = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/KestruneMonitor";
    const char* argv[] = {mon.c_str(), NULL};
    GError* err = NULL;
    if (!g_spawn_async(NULL, (char**)argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, &err)) {
      VQLog("APP", 2, "cannot start the monitor: %s", err->message);
      g_error_free(err);
      return false;
    }
    return true;
  }

  void showSignin(const char* query) {
    std::string uri = pageURI("signin", query);
    if (!signinWin) signinWin = newWindow("Kestrune", uri, NULL);
    gtk_widget_show_all(signinWin);
  }
  void showBrowser() {
    if (!browserWin) browserWin = newWindow(localized("main.window.title", "Kestrune Backup").c_str(), pageURI("browser", NULL),
                             &browserView);
    gtk_widget_show_all(browserWin);
    gtk_window_present(GTK_WINDOW(browserWin));
  }

  GtkWidget* newWindow(const char* title, const std::string& uri, WebKitWebView** viewOut) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string js = bridgeScript();
    WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "xqx", NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    g_signal_connect(ucm, "script-message-with-reply-received::xqx", G_CALLBACK(onMessage), view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), this);
    // Nothing may be dropped onto a page.
    gtk_drag_dest_unset(view);
    WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // The sign-in page talks to the service's own URL from a file page.
    webkit_settings_set_allow_universal_access_from_file_urls(s, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(s, TRUE);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title);
    gtk_window_set_default_size(GTK_WINDOW(win), 900, 640);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    if (viewOut) *viewOut = WEBKIT_WEB_VIEW(view);
    dialogs.parent = GTK_WINDOW(win);
    return win;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer viewp) {
    App* app = s_app;
    WebKitWebView* view = WEBKIT_WEB_VIEW(viewp);
    if (!isOwnPage(webkit_web_view_get_uri(view))) {
      VQLog("APP", 2, "script call from a foreign page refused");
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    char* json = jsc_value_to_json(value, 0);
    std::string out;
    brerror_t rc = json ? app->script.handleMessage(&out, json, (unsigned)strlen(json)) : BRERR_INVAL;
    g_free(json);
    if (rc != BRERR_NONE) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    JSCValue* r = jsc_value_new_from_json(jsc_value_get_context(value), out.c_str());
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
  }

  // A page's alert: its message shown as plain text, never as a format.
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* d, gpointer) {
    if (webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    const char* msg = webkit_script_dialog_get_message(d);
    VQLog("APP", 8, "page alert with '%s'", msg ? msg : "");
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dlg = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : NULL, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", msg ? msg : "");
    gtk_window_set_title(GTK_WINDOW(dlg), "Kestrune Alert");
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return TRUE;
  }

  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (isOwnPage(uri)) return FALSE;
    webkit_policy_decision_ignore(d);
    if (uri && (strncmp(uri, "http:", 5) == 0 || strncmp(uri, "https:", 6) == 0) &&
        webkit_navigation_action_is_user_gesture(a))
      openInBrowser(uri);
    return TRUE;
  }

  // Files handed over from outside (file URLs) go into the service folder
  // the main page shows; only the page knows it, so it is asked first.
  void performImportNow(const std::vector<std::string>& urls) {
    for (const std::string& u : urls) {
      gchar* path = g_filename_from_uri(u.c_str(), NULL, NULL);
      VQLog("APP", 8, "    - %s", path ? path : u.c_str());
      g_free(path);
    }
    if (!browserView) {
      VQLog("APP", 2, "no main page to import into");
      return;
    }
    webkit_web_view_evaluate_javascript(browserView, "XQX.getCurURI()", -1, NULL, NULL, NULL, onCurURI,
                                        new std::vector<std::string>(urls));
  }

  static void onCurURI(GObject* src, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::vector<std::string>> urls(static_cast<std::vector<std::string>*>(data));
    WebKitWebView* view = WEBKIT_WEB_VIEW(src);
    GError* err = NULL;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(view, res, &err);
    VQURI* dest = NULL;
    // An answer that is not a text names no destination; the controller
    // then logs the cancellation and queues nothing.
    if (v && jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      if (VQURI__newFromString(&dest, text) != BRERR_NONE) dest = NULL;
      g_free(text);
    }
    if (err) {
      VQLog("APP", 2, "the main page did not name its folder: %s", err->message);
      g_error_free(err);
    }
    if (v) g_object_unref(v);
    KestruneTask* t = NULL;
    brerror_t rc = s_app->engine.imp->queueImportTaskForURLs(&t, *urls, dest);
    if (dest) dest->dnref();
    if (rc != BRERR_NONE) return;
    t->dnref();
    webkit_web_view_evaluate_javascript(view, "XQX.selectpane('qximport')", -1, NULL, NULL, NULL, NULL, NULL);
  }

  static App* s_app;
};

App* App::s_app = NULL;

gboolean onTerm(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  VQBundle__setName("KestruneBackup");
  gtk_init(&argc, &argv);
  VQLog_init();
  g_uiDir = findUIDir(argv[0]);
  App* app = new App();
  App::s_app = app;
  brerror_t irc = KestruneImport__new(&app->engine.imp, 0);
  if (irc != BRERR_NONE) {
    VQLog("APP", 1, "cannot make the task queue: %d", irc);
    return 1;
  }
  std::string token;
  // A session kept in the old preference moves into the credential store,
  // so the token no longer sits in a plain settings file.
  std::string domain = VQBundle__identifier(), old;
  if (pfprefs__copyValue(domain.c_str(), "valtoken", PFPREFS_SCOPE_USER, &old) == BRERR_NONE && !old.empty() &&
      pfcredstore__setItem(domain.c_str(), "valtoken", old.c_str()) == BRERR_NONE) {
    brerror_t rc = pfprefs__setValue(domain.c_str(), "valtoken", NULL, PFPREFS_SCOPE_USER);
    if (rc != BRERR_NONE) VQLog("APP", 2, "cannot clear the old session preference: %d", rc);
  }
  if (pfcredstore__copyItem(VQBundle__identifier().c_str(), "valtoken", &token) == BRERR_NONE && !token.empty()) {
    VQUser* user = NULL;
    if (VQUser__newWithValtoken(&user, token.c_str(), 0) == BRERR_NONE) {
      app->script.setUser(user);
      app->engine.imp->notifyUserChange(user);
      user->dnref();
    }
    app->showSignin("?verify=1");
  } else {
    app->showSignin(NULL);
  }
  g_unix_signal_add(SIGTERM, onTerm, NULL);
  gtk_main();
  app->engine.imp->shutdownNow();
  app->engine.imp->dnref();
  delete app;
  VQLog_deinit();
  return 0;
}
