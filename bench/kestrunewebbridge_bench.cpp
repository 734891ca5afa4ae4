// The main page polls its task lists through the script object "xqx": 1,000
// getImportTasks calls made by the page, each answered with 200 tasks,
// beside 1,000 round trips of webkit_web_view_evaluate_javascript with a
// constant, WebKit's own floor for a message to the page and back; and
// beside WebKit carrying the same answer text with no program work, the
// floor for an answer of that size.  All run in the same view on a virtual
// display (Xvfb when DISPLAY is unset).  Without the page, the script
// object's answers to the same 1,000 polls run beside the same polls
// answered through RapidJSON (its reader for the message, its Writer for
// the same document), the strongest peer for the program's own share.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <memory>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "benchtaskjson.h"
#include "kestrunescript.h"
#include "kestrunewebbridge.h"
#include "vqtesttask.h"
#include "xdesktop.h"

namespace {

const int kTasks = 200;
const int kCalls = 1000;

// An engine that has only the import tasks; the page calls nothing else.
struct TasksEngine : KestrunePageEngine {
  std::vector<KestruneScriptTask> tasks = vqtest_snapshots(kTasks, false);
  std::vector<KestruneScriptTask> importTasks() override { return tasks; }
  std::vector<KestruneScriptTask> autoImportTasks() override { return {}; }
  std::vector<KestruneScriptTask> exportTasks() override { return {}; }
  int hasTask(const char*) override { return 0; }
  int removeTask(const char*) override { return 0; }
  int pauseTask(const char*, bool) override { return 1; }
  brerror_t getTaskErrors(std::vector<KestruneScriptError>*, const char*) override { return BRERR_NOENT; }
  std::vector<KestruneScriptReference> savedSources() override { return {}; }
  brerror_t getReference(KestruneScriptReference*, const char*) override { return BRERR_NOENT; }
  brerror_t createReference(KestruneScriptReference*, const char*, const char*, const char*) override {
    return BRERR_INVAL;
  }
  int removeReference(const char*) override { return 0; }
  brerror_t queueImportForURLs(KestruneScriptTask*, const std::vector<std::string>&, VQURI*, uint32_t) override {
    return BRERR_INVAL;
  }
  brerror_t queueImportForSource(KestruneScriptTask*, const char*, VQURI*, uint32_t) override { return BRERR_INVAL; }
  brerror_t queueAutoImportForSource(KestruneScriptTask*, const char*, VQURI*, uint32_t) override {
    return BRERR_INVAL;
  }
  brerror_t queueExport(KestruneScriptTask*, const std::vector<VQURI*>&, const char*) override { return BRERR_INVAL; }
};
struct NoDelegate : KestrunePageDelegate {
  bool loginUser(const char*) override { return false; }
  void logoutUser() override {}
  void notifyUIReady() override {}
  void showPreferences(const char*) override {}
  bool isChildRunning(const char*) override { return false; }
  bool startChild(const char*, bool) override { return false; }
};
struct NoDialogs : KestrunePageDialogs {
  bool choose(std::vector<std::string>*, const char*, const char*, bool, bool, bool) override { return false; }
  void alert(const char*, const char*, const char*) override {}
  bool openBrowser(const char*) override { return false; }
};
struct NoDrive : KestrunePageDrive {
  brerror_t getDriveStatus(bool*, bool*, bool*) override { return BRERR_NOCONN; }
  brerror_t getDriveStates(std::vector<KestrunePageDriveState>*) override { return BRERR_NOCONN; }
  int setDriveEnabled(bool) override { return -1; }
  int setDriveMultidrive(bool) override { return -1; }
  int setDriveShowShared(bool) override { return -1; }
  int setDriveAll(bool, bool, bool) override { return -1; }
  int reloadDrive() override { return -1; }
};

TasksEngine* g_engine;
NoDelegate g_delegate;
NoDialogs g_dialogs;
NoDrive g_drive;
KestruneScript* g_script;
WebKitWebView* g_view;

void onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  KestruneWebBridge__answer(g_script, value, reply);
}

std::string g_answerText;

void onCarry(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), g_answerText.c_str());
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
}

struct Pending {
  bool done = false;
  bool ok = false;
  std::string error;
  bool (*check)(JSCValue*) = nullptr;
};

void waitFor(const Pending& p) {
  while (!p.done) g_main_context_iteration(nullptr, TRUE);
}

// What an answer must be for its run to count.
bool isOne(JSCValue* v) { return jsc_value_is_number(v) && jsc_value_to_int32(v) == 1; }
bool isCallCount(JSCValue* v) { return jsc_value_is_number(v) && jsc_value_to_int32(v) == kCalls; }

void finish(Pending* p, JSCValue* v, GError* err) {
  p->ok = v && p->check(v);
  if (err) p->error = err->message, g_error_free(err);
  if (v) g_object_unref(v);
  p->done = true;
}

void onEvaluated(GObject* obj, GAsyncResult* res, gpointer data) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  finish(static_cast<Pending*>(data), v, err);
}

void onCalled(GObject* obj, GAsyncResult* res, gpointer data) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  finish(static_cast<Pending*>(data), v, err);
}

// Starts one request to the page, waits for its answer and fails the run
// when the answer is not the expected one.  True when it was.
template <typename Start>
bool roundTrip(benchmark::State& state, bool (*check)(JSCValue*), Start start) {
  Pending p;
  p.check = check;
  start(&p);
  waitFor(p);
  if (!p.ok) state.SkipWithError(("the page's answer is wrong: " + p.error).c_str());
  return p.ok;
}

// The page runs body (which makes n calls and returns n) and the wall time
// until its answer is back is measured.
void pageCalls(benchmark::State& state, const char* body) {
  for (auto _ : state) {
    bool ok = roundTrip(state, isCallCount, [body](Pending* p) {
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "n", "i", kCalls);
      g_variant_dict_insert(&args, "want", "i", kTasks);
      webkit_web_view_call_async_javascript_function(g_view, body, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                     nullptr, onCalled, p);
    });
    if (!ok) return;
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// The page calls getImportTasks 1,000 times, one after the other, and
// checks each answer holds every task.
void BM_BridgeGetImportTasks(benchmark::State& state) {
  pageCalls(state,
            "for (let i = 0; i < n; i++) {"
            "  const t = await xqx.getImportTasks();"
            "  if (!t || t.length !== want) throw new Error('got ' + (t && t.length));"
            "}"
            "return n;");
}

// The bridge's own cost: a call whose answer is one short text.
void BM_BridgeGetSWVersion(benchmark::State& state) {
  pageCalls(state,
            "for (let i = 0; i < n; i++) {"
            "  if (typeof await xqx.getSWVersion() !== 'string') throw new Error('no text');"
            "}"
            "return n;");
}

// WebKit carrying the same answer with nothing of the program in the way: a
// second handler with reply answers every message with the text of one
// getImportTasks answer made before the run, and the page parses it as the
// bridge does.  What is left between this and the bridge is the program's
// own share.
void BM_WebKitCarryAnswerText(benchmark::State& state) {
  pageCalls(state,
            "const h = window.webkit.messageHandlers.carry;"
            "for (let i = 0; i < n; i++) {"
            "  const t = JSON.parse(await h.postMessage(0));"
            "  if (!t || t.length !== want) throw new Error('got ' + (t && t.length));"
            "}"
            "return n;");
}

void BM_WebKitEvaluateConstant(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCalls; i++) {
      bool ok = roundTrip(state, isOne, [](Pending* p) {
        webkit_web_view_evaluate_javascript(g_view, "1", -1, nullptr, nullptr, nullptr, onEvaluated, p);
      });
      if (!ok) return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

const char kGetImportTasks[] = "{\"name\":\"getImportTasks\",\"args\":[]}";

// The same 1,000 answers made without the page: the program's own share.
void BM_ScriptGetImportTasksAlone(benchmark::State& state) {
  std::string out;
  for (auto _ : state)
    for (int i = 0; i < kCalls; i++)
      BENCH_REQUIRE(g_script->handleMessage(&out, kGetImportTasks, sizeof kGetImportTasks - 1));
  state.counters["answer_bytes"] = (double)out.size();
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// One poll answered through RapidJSON: the message read by its reader, the
// list taken from the same engine, the answer written by its Writer into a
// buffer kept from poll to poll, as the script object's answer text is.
// False for a message it does not read as the poll.
bool rapidAnswer(rapidjson::StringBuffer* out) {
  rapidjson::Document msg;
  msg.Parse(kGetImportTasks, sizeof kGetImportTasks - 1);
  if (msg.HasParseError() || !msg.IsObject()) return false;
  auto name = msg.FindMember("name");
  if (name == msg.MemberEnd() || !name->value.IsString() || strcmp(name->value.GetString(), "getImportTasks") != 0)
    return false;
  out->Clear();
  bench_writeTasksRapid(out, g_engine->importTasks());
  return true;
}

void BM_RapidJSONGetImportTasksAlone(benchmark::State& state) {
  rapidjson::StringBuffer out;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; i++) {
      if (!rapidAnswer(&out)) {
        state.SkipWithError("RapidJSON did not read the poll");
        return;
      }
    }
  }
  state.counters["answer_bytes"] = (double)out.GetSize();
  state.SetItemsProcessed(state.iterations() * kCalls);
}

BENCHMARK(BM_BridgeGetImportTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BridgeGetSWVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WebKitCarryAnswerText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WebKitEvaluateConstant)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ScriptGetImportTasksAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RapidJSONGetImportTasksAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void onLoaded(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_FINISHED) static_cast<Pending*>(data)->done = true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<XDesktop> x;
  if (!getenv("DISPLAY")) {
    x.reset(new XDesktop());
    if (x->display().empty()) {
      fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    setenv("DISPLAY", x->display().c_str(), 1);
  }
  // The page renderer's sandbox cannot start for root in a container.
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "No display %s\n", getenv("DISPLAY"));
    return 1;
  }
  g_engine = new TasksEngine();
  g_script = new KestruneScript(g_engine, &g_delegate, &g_dialogs, &g_drive);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  KestruneWebBridge__install(ucm);
  g_signal_connect(ucm, "script-message-with-reply-received::xqx", G_CALLBACK(onMessage), nullptr);
  BENCH_REQUIRE(g_script->handleMessage(&g_answerText, kGetImportTasks, sizeof kGetImportTasks - 1));
  // The peer must answer the same text, or the race means nothing.
  rapidjson::StringBuffer peerAnswer;
  if (!rapidAnswer(&peerAnswer) || g_answerText != std::string(peerAnswer.GetString(), peerAnswer.GetSize())) {
    fprintf(stderr, "the answers differ (%zu, %zu bytes)\n", g_answerText.size(), peerAnswer.GetSize());
    return 1;
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "carry", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::carry", G_CALLBACK(onCarry), nullptr);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  GtkWidget* win = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
  gtk_widget_show_all(win);
  Pending loaded;
  g_signal_connect(g_view, "load-changed", G_CALLBACK(onLoaded), &loaded);
  webkit_web_view_load_html(g_view, "<!DOCTYPE html><html><body>bench</body></html>", "file:///kestrune-bench/");
  waitFor(loaded);

  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double bridge = rep.rate("BM_BridgeGetImportTasks"), floor = rep.rate("BM_WebKitEvaluateConstant");
  if (bridge > 0 && floor > 0)
    printf("1,000 getImportTasks of %d tasks through the bridge / 1,000 evaluate_javascript round trips: "
           "%.2fx the time (goal at most 2x)\n",
           kTasks, floor / bridge);
  double carry = rep.rate("BM_WebKitCarryAnswerText");
  if (carry > 0 && floor > 0)
    printf("1,000 replies of the same answer text, made before the run / 1,000 evaluate_javascript round trips: "
           "%.2fx the time\n",
           floor / carry);
  if (bridge > 0 && carry > 0)
    printf("1,000 getImportTasks through the bridge / 1,000 replies of the same answer text: %.2fx the time\n",
           carry / bridge);
  double small = rep.rate("BM_BridgeGetSWVersion");
  if (small > 0 && floor > 0)
    printf("1,000 getSWVersion through the bridge / 1,000 evaluate_javascript round trips: %.2fx the time\n",
           floor / small);
  rep.printTimeRatio("BM_ScriptGetImportTasksAlone", "BM_RapidJSONGetImportTasksAlone",
                     "1,000 getImportTasks of 200 tasks answered by the script object vs through RapidJSON's reader and "
                     "Writer");
  gtk_widget_destroy(win);
  delete g_script;
  delete g_engine;
  benchmark::Shutdown();
  return 0;
}
