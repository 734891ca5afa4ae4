// KestruneMonitor: keeps the user's drives mounted and answers the desktop
// application on its local socket.  An indicator shows the status menu when
// a display exists; without one the monitor runs headless.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brlog.h"
#include "brthread.h"
#include "kmonapp.h"
#include "kmonservice.h"
#include "kmonsuper.h"
#include "pfbundle.h"
#include "pfbus.h"
#include "pfprefs.h"
#include "vqbundle.h"
#include "vqlog.h"
#include "vqmainqueue.h"
#include "vqrpc.h"
#include "zvstr.h"

namespace {

const char kApp[] = "APP";
GMainLoop* s_loop = nullptr;
bool s_display = false;
AppIndicator* s_indicator = nullptr;
std::string s_menuKey;  // what the shown menu was built from

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string pref(const char* key) {
  std::string v;
  // Absent and unreadable read alike: the setting keeps its default.
  const pfprefs_scope_e scope = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
  return pfprefs__copyValue(VQBundle__identifier().c_str(), key, scope, &v) == BRERR_NONE ? v : std::string();
}

// A whole number of milliseconds from the preferences, else fallback.
int ms_pref(const char* key, int fallback) {
  const std::string v = pref(key);
  char* end = nullptr;
  const long n = strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == 0 && n > 0 && n <= 86400000 ? (int)n : fallback;
}

struct panel_s {
  std::string title, text, url;
  bool retry;  // a failed update check: "Try Again" asks once more
};

// A panel's answer: OK opens its address; "Try Again" checks again.
const int kRetryResponse = 1;
struct answer_s {
  std::string url;
  bool retry;
};

void show_panel(void* arg) {
  panel_s* p = (panel_s*)arg;
  if (s_display) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, (GtkDialogFlags)0, p->retry ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                          p->url.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          p->title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", p->text.c_str());
    if (p->retry) gtk_dialog_add_button(GTK_DIALOG(d), kmonapp__string("upgrade.retry").c_str(), kRetryResponse);
    answer_s* answer = new answer_s{p->url, p->retry};
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int resp, gpointer u) {
                       answer_s* a = (answer_s*)u;
                       if (resp == GTK_RESPONSE_OK && !a->url.empty()) {
                         __brlog(kApp, BRLOG_SEVERITY_INFO, "View Update URL: %s\n", a->url.c_str());
                         // A failure is logged and shown with the address by the call.
                         brerror__discard(kmonapp__openURL(a->url.c_str()));
                       }
                       if (resp == kRetryResponse && a->retry && g_kmonupdater) g_kmonupdater->checkFromMenu();
                       delete a;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     answer);
    gtk_widget_show(d);
  }
  delete p;
}

void drop_panel(void* arg) { delete (panel_s*)arg; }

void post_panel(const std::string& title, const std::string& text, const char* url, bool retry = false) {
  IVQMainQueue* q = nullptr;
  if (VQMainQueue__getInstance(&q) != BRERR_NONE) return;
  panel_s* p = new panel_s{title, text, url ? url : "", retry};
  // A refused post neither runs nor drops the item: it is still ours.
  if (q->post(show_panel, p, drop_panel) != BRERR_NONE) {
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't show the panel '%s'\n", title.c_str());
    delete p;
  }
  q->dnref();
}

// A failed drive start: shown beside everything else, waited for by nobody.
void drive_notice(const char* title, const char* text) { post_panel(title, text, nullptr); }

void update_panel(const char* titleKey, const char* textKey, const char* url, const char* failure) {
  std::string text = kmonapp__string(textKey);
  const size_t at = text.find("%@");
  if (failure && at != std::string::npos) text.replace(at, 2, failure);
  post_panel(kmonapp__string(titleKey), text, url, failure != nullptr);
}

void update_answer(IZVObj*, IZVStr* url, brerror_t failed) {
  if (g_kmonupdater) g_kmonupdater->onResult(url ? url->getString() : nullptr, failed);
  if (url) url->dnref();
}

BR_MUST_CHECK brerror_t start_update(KMonUpdater*) { return VQRPC__checkUpdateAsync(nullptr, update_answer); }

void on_item(GtkMenuItem*, gpointer action) { kmonapp__perform((kmonmenu_action_e)(intptr_t)action); }

// The indicator's menu is rebuilt whenever what it shows changes.
void refresh_menu() {
  if (!s_indicator) return;
  std::vector<kmonmenu_item_s> items = kmonapp__buildMenu(kmonapp__currentState());
  std::string key;
  for (auto& i : items) key += i.title + (i.enabled ? "+" : "-") + "\n";
  if (key == s_menuKey) return;
  s_menuKey = key;
  GtkWidget* menu = gtk_menu_new();
  for (auto& i : items) {
    GtkWidget* w = i.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(i.title.c_str());
    gtk_widget_set_sensitive(w, i.enabled);
    if (i.action != KMONMENU_NONE) g_signal_connect(w, "activate", G_CALLBACK(on_item), (gpointer)(intptr_t)i.action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(s_indicator, GTK_MENU(menu));
}

gboolean on_second(gpointer) {
  if (g_kmonupdater) g_kmonupdater->tick(now_ms());
  refresh_menu();
  return G_SOURCE_CONTINUE;
}

gboolean quit_loop(gpointer) {
  g_main_loop_quit(s_loop);
  return G_SOURCE_REMOVE;
}

// Called on the service thread, possibly before the loop runs: a quit made
// then would be lost (running the loop starts it afresh), so the quit waits
// in the loop's own queue.
void service_ended() { g_idle_add(quit_loop, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (kmonapp__checkRunning()) return 0;
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  VQBundle__setName("KestruneMonitor");
  VQLog_init();
  // The tray and GTK's accessibility bridge both live on the session bus;
  // without one nothing may try to autolaunch it (see pfbus.h).
  const bool bus = pfbus__sessionOffered();
  if (!bus) setenv("NO_AT_BRIDGE", "1", 1);
  s_display = gtk_init_check(&argc, &argv);
  IVQMainQueue* q = nullptr;
  // Without the queue the monitor still runs; only its panels stay unseen.
  if (VQMainQueue__newGLib(&q, nullptr) != BRERR_NONE) __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't make the main queue\n");
  VQMainQueue__setInstance(q);

  // The drive program and the mount base are settings (tests point them
  // elsewhere); by default the drive lies beside the monitor.
  kmonsuper_config_s full;
  full.prefsDomain = VQBundle__identifier();
  char path[1024];
  full.drivePath = pref("drivepath");
  if (full.drivePath.empty() && pfbundle__copyResourcePath("kestrunefs", "bin", nullptr, path, sizeof(path)) == 0)
    full.drivePath = path;
  full.mountBase = pref("mountbase");
  if (full.mountBase.empty()) full.mountBase = std::string(getenv("HOME") ? getenv("HOME") : "/tmp") + "/Kestrune";
  if (pfbundle__copyResourcePath("Kestrune.png", "bin", nullptr, path, sizeof(path)) == 0) full.iconPath = path;
  full.sharedName = kmonapp__string("folder.multidrive.sharedwithme");
  full.notice = drive_notice;
  g_kmonapp_notice = drive_notice;
  // The restart back-off of a drive that ended by itself; the tests shorten
  // it, so a drive given up is seen in seconds rather than minutes.
  full.restartFirstMs = ms_pref("drive.restartfirstms", full.restartFirstMs);
  full.restartMaxMs = ms_pref("drive.restartmaxms", full.restartMaxMs);
  full.healthyRunMs = ms_pref("drive.healthyms", full.healthyRunMs);
  // And how long a start waits for an ended monitor's drive to leave.
  full.staleMountWaitMs = ms_pref("drive.stalemountms", full.staleMountWaitMs);
  if (kmonsuper__init(full) != BRERR_NONE) {
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't set up the drive supervisor\n");
    VQMainQueue__setInstance(nullptr);
    if (q) q->dnref();
    brerror__discard(VQLog_deinit());  // the log sink is gone: nowhere left to report
    return 1;
  }

  __brlog(kApp, BRLOG_SEVERITY_INFO, "Application Finished Launching...\n");
  g_kmonsuper.running = 1;
  s_loop = g_main_loop_new(nullptr, FALSE);
  g_kmonservice_terminate = service_ended;
  brthread_s* service = nullptr;
  // Without the service thread nothing would ever end the loop below.
  if (brthread__new(&service, kmonservice__threadMain, nullptr, "RAMAIN") != BRERR_NONE) {
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't start the service thread\n");
    g_kmonsuper.running = 0;
  }

  KMonUpdater updater(start_update, update_panel);
  g_kmonupdater = &updater;
  updater.start(now_ms());
  if (s_display && !bus) __brlog(kApp, BRLOG_SEVERITY_WARNING, "No session bus: the status menu is not shown\n");
  if (s_display && bus) {
    std::string icon = "icon_bw";
    if (pfbundle__copyResourcePath("icon_bw.png", "bin", nullptr, path, sizeof(path)) == 0) icon = path;
    s_indicator = app_indicator_new("kestrune-monitor", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(s_indicator, APP_INDICATOR_STATUS_ACTIVE);
    refresh_menu();
  }
  g_timeout_add(1000, on_second, nullptr);
  if (service) g_main_loop_run(s_loop);

  __brlog(kApp, BRLOG_SEVERITY_INFO, "Application Will Terminate...\n");
  kmonservice__stopAndWait();
  if (service && brthread__join(service) != BRERR_NONE)
    __brlog(kApp, BRLOG_SEVERITY_ERROR, "Can't join the service thread\n");
  g_kmonupdater = nullptr;
  __brlog(kApp, BRLOG_SEVERITY_INFO, "ZVMon shutdown returned\n");
  VQMainQueue__setInstance(nullptr);
  if (q) q->dnref();
  if (s_indicator) g_object_unref(s_indicator);
  g_main_loop_unref(s_loop);
  kmonsuper__deinit();
  brerror__discard(VQLog_deinit());  // the log sink is gone: nowhere left to report
  return g_kmonservice_failed ? 1 : 0;
}
