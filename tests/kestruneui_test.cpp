// The application's pages (ui/): read as files, every page call must be
// reachable and every text must have its string in each language; run in
// the real program on a virtual display against the emulated service, each
// flow a user takes must do what it says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "childprocess.h"
#include "cmdoracle.h"
#include "devservice.h"
#include "kestruneapp.h"
#include "kestrunedesktop.h"
#include "kestrunepage.h"
#include "kestrunescript.h"
#include "kestrunesock.h"
#include "pyoracle.h"
#include "testsupport.h"
#include "testpaths.h"

namespace {

using namespace kestrunedesktop;

const std::string kUI = testpaths__sourceDir() + "/ui";
const char* const kPages[] = {"signin.html", "browser.html", "preferences.html"};

// The script a page runs: its inline scripts and the files it loads,
// relative to the page's folder.
std::string pageScript(const std::string& dir, const std::string& page) {
  const std::string html = read_whole_file(dir + "/" + page);
  std::string all;
  static const std::regex inlineScript("<script>([\\s\\S]*?)</script>");
  static const std::regex srcScript("<script src=\"([^\"]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), inlineScript), end; it != end; ++it) all += (*it)[1];
  for (std::sregex_iterator it(html.begin(), html.end(), srcScript), end; it != end; ++it)
    all += read_whole_file(dir + "/" + (*it)[1].str());
  return all;
}

// The page calls no page of dir makes, in table order.
std::vector<std::string> unreachable(const std::string& dir) {
  std::string scripts;
  for (const char* p : kPages) scripts += pageScript(dir, p);
  std::vector<std::string> missing;
  for (const std::string& n : KestruneScript::names())
    if (!std::regex_search(scripts, std::regex("\\bxqx\\." + n + "\\s*\\(")))
      missing.push_back(n);
  return missing;
}

std::map<std::string, std::string> strings(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return m;
}

TEST(KestruneUIPages, EveryCallIsReachableInEveryLanguage) {
  for (const std::string& dir : {kUI, kUI + "/de"}) {
    std::vector<std::string> missing = unreachable(dir);
    EXPECT_TRUE(missing.empty()) << dir << ": " << testing::PrintToString(missing);
  }
  // The check itself: a copy whose pages no longer export shows it.
  ScratchFolder copy("kbuicalls");
  ASSERT_EQ(run_command("cp -r '" + kUI + "/.' '" + copy.path() + "' && sed -i 's/xqx\\.doExportDialog(/xqx.nothing(/' '" +
                        copy.at("browser.js") + "' && echo ok"),
            "ok\n");
  EXPECT_EQ(unreachable(copy.path()), std::vector<std::string>{"doExportDialog"});
}

// Every key a page uses, and every word the task values carry, has a text
// in each language, and the languages hold the same keys, none empty.
TEST(KestruneUIPages, EveryTextHasItsStringInEveryLanguage) {
  std::set<std::string> used;
  static const std::regex attr("data-t[pt]?=\"([^\"]+)\"");
  static const std::regex quoted("'((?:signin|main|pane|task|prefs|err|state|progress|type|class)\\.[a-z_.]+)'");
  for (const char* p : kPages) {
    std::string html = read_whole_file(kUI + "/" + p), js = pageScript(kUI, p);
    for (std::sregex_iterator it(html.begin(), html.end(), attr), end; it != end; ++it) used.insert((*it)[1]);
    for (std::sregex_iterator it(js.begin(), js.end(), quoted), end; it != end; ++it)
      if ((*it)[1].str().back() != '.') used.insert((*it)[1]);
  }
  for (uint32_t v = 0; v <= 6; v++) used.insert(std::string("state.") + KestruneScript__stateWord(v));
  for (uint32_t v = 0; v <= 3; v++) used.insert(std::string("progress.") + KestruneScript__progressWord(v));
  for (uint32_t v = 1; v <= 3; v++) used.insert(std::string("type.") + KestruneScript__typeWord(v));
  for (uint32_t v = 0; v <= 4; v++) used.insert(std::string("class.") + KestruneScript__classWord(v));
  used.insert("state.autoimport.canceled");
  used.insert("state.autoimport.finished");
  ASSERT_GT(used.size(), 60u);
  std::map<std::string, std::string> en = strings(kUI + "/Localizable.strings");
  std::map<std::string, std::string> de = strings(kUI + "/de/Localizable.strings");
  for (const std::string& k : used) {
    EXPECT_TRUE(en.count(k)) << k;
    EXPECT_TRUE(de.count(k)) << k;
  }
  std::set<std::string> enKeys, deKeys;
  for (const auto* table : {&en, &de})
    for (const auto& kv : *table) EXPECT_FALSE(kv.second.empty()) << kv.first;
  for (const auto& kv : en) enKeys.insert(kv.first);
  for (const auto& kv : de) deKeys.insert(kv.first);
  EXPECT_EQ(enKeys, deKeys);
}

// A language folder's pages are the pages, their scripts and styles loaded
// from the folder above: only the strings differ.  (Copies, not links: the
// program opens a page by its real path, and a link's would lead out of
// the language folder.)
TEST(KestruneUIPages, LanguagePagesAreThePages) {
  for (const char* p : kPages) {
    std::string want = read_whole_file(kUI + "/" + p);
    want = std::regex_replace(want, std::regex("(src|href)=\""), "$1=\"../");
    EXPECT_EQ(want, read_whole_file(kUI + "/de/" + p)) << p;
    EXPECT_EQ(pageScript(kUI, p), pageScript(kUI + "/de", p)) << p;
  }
}

// --- in the program ---------------------------------------------------------------

const char kEmail[] = "dev@kestrune.test";
const char kPassword[] = "kestrune-dev";

// A small picture of a window for the README: scaled to 60 %, few colours.
void screenshot(const Desktop& d, const std::string& win, const std::string& name) {
  std::string shots = testpaths__binaryDir() + "/test-artefacts";
  mkdir(shots.c_str(), 0755);
  d.x("xdotool mousemove --window " + win + " 60 45 click 1 sleep 1");  // the selection off the picture
  d.x("import -window " + win + " -resize 60% +dither -colors 128 'PNG8:" + shots + "/" + name + ".png'");
}

// The sign-in sends the password to the secure URL only, says what went
// wrong in words while the service refuses, and opens the main page once
// the account is right.
TEST(KestruneUIDesktop, SignInSaysWhatWentWrongAndUsesTheSecureURL) {
  Desktop d("", true, "", "/svc/xconnect");
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string win = d.waitWindow("Kestrune");
  ASSERT_FALSE(win.empty()) << d.logs();
  ASSERT_NE(waitText(d, win, "Sign in to Kestrune").find("E-mail"), std::string::npos);
  screenshot(d, win, "signin");

  struct Case {
    const char* rule;  // a fault rule for loginUser, or ""
    const char* password;
    const char* says;
  } cases[] = {
      {"", "wrong-password", "The e-mail address or the password is wrong."},
      {"{\"method\": \"loginUser\", \"action\": \"close\"}", kPassword, "The service cannot be reached."},
      {"{\"method\": \"loginUser\", \"code\": 811}", kPassword, "This account is not confirmed yet."},
      {"{\"method\": \"loginUser\", \"code\": 815}", kPassword, "The service refused this account: Service Expired"},
  };
  for (const Case& c : cases) {
    if (*c.rule) d.service().addFault(c.rule);
    typeAccount(d, win, kEmail, c.password);
    std::string text = waitText(d, win, c.says);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.says << "\n" << text;
    EXPECT_TRUE(d.window("Kestrune Backup").empty());
  }
  // While the service takes its time the page says it is signing in (the
  // page is read within the hold, as slow as the build is).
  d.service().addFault(
      "{\"method\": \"loginUser\", \"action\": \"stall\", \"seconds\": " + std::to_string(6 * kSlowdown) + "}");
  typeAccount(d, win, kEmail, kPassword);
  std::string busy = waitText(d, win, "Signing in...");
  EXPECT_NE(busy.find("Signing in..."), std::string::npos) << busy;

  std::string main;
  EXPECT_TRUE(eventually([&] { return !(main = d.window("Kestrune Backup")).empty(); }, kWaitMs)) << d.logs();
  std::vector<DevService::Entry> logins = d.service().entries("rpc", "loginUser");
  ASSERT_GE(logins.size(), 4u);
  for (const DevService::Entry& e : logins) EXPECT_EQ("/svc/xconnect", e.path);
  std::string text = waitText(d, main, "Signed in as Dev User");
  EXPECT_NE(text.find("Signed in as Dev User"), std::string::npos) << text;
}

// Makes the Home folder path (and those above it) by seeding a file name
// into it; the folder's id, empty when the service refused.
std::string seedFolder(const DevService& svc, const std::string& path, const std::string& name) {
  std::string map = svc.control("POST", "/seed",
                                std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"path\": \"" + path +
                                    "/" + name + "\", \"data\": \"k\"}");
  return DevService::jsonField(map, "parentid");
}

// A folder of each kind of file the engine treats apart: two pictures, a
// movie, a PDF and a text file.  false when a tool failed.
bool makeMixedFolder(const std::string& dir) {
  return run_command("mkdir -p '" + dir + "' && cd '" + dir + "' && convert -size 64x48 xc:red IMG_0001.jpg && "
                     "convert -size 40x30 xc:green IMG_0002.png && printf '%%PDF-1.4\\n1 0 obj<</Type/Catalog>>endobj\\ntrailer<</Root 1 0 R>>\\n%%%%EOF\\n' > report.pdf && "
                     "printf 'a text file\\n' > notes.txt && ffmpeg -v quiet -f lavfi -i testsrc=duration=1:size=64x48:rate=10 "
                     "-pix_fmt yuv420p clip.mp4 && echo ok") == "ok\n";
}

// Every file of the local folder dir, by name, somewhere below the Home
// folder of id parent, with the same bytes: "" when all are there, else
// what is missing or differs.
std::string compareBelow(const DevService& svc, const std::string& dir, const std::string& parent) {
  return run_python(
      "import hashlib, json, os, urllib.request\n"
      "base = " + std::string("'") + svc.base() + "/_control'\n"
      "tree = json.load(urllib.request.urlopen(base + '/tree?serviceid=" + DevService::kHome + "'))\n"
      "files = tree['files'] if isinstance(tree, dict) and 'files' in tree else tree\n"
      "byid = {f['fileid']: f for f in files}\n"
      "def below(f):\n"
      "    while f and f.get('parentid') not in (None, '', '0'):\n"
      "        if f['parentid'] == '" + parent + "': return True\n"
      "        f = byid.get(f['parentid'])\n"
      "    return False\n"
      "out = []\n"
      "for name in sorted(os.listdir('" + dir + "')):\n"
      "    want = hashlib.sha256(open(os.path.join('" + dir + "', name), 'rb').read()).hexdigest()\n"
      "    hits = [f for f in files if f.get('name') == name and f.get('type') == '0' and below(f)]\n"
      "    if not hits: out.append('missing ' + name); continue\n"
      "    try: got = hashlib.sha256(urllib.request.urlopen(base + '/content?fileid=' + hits[0]['fileid']).read()).hexdigest()\n"
      "    except OSError: got = 'none'\n"
      "    if got != want: out.append('differs ' + name)\n"
      "print('\\n'.join(out), end='')\n");
}

// text with its no-break spaces (a size's, before its unit) as spaces.
std::string plainSpaces(std::string text) {
  for (size_t at = 0; (at = text.find("\u00a0", at)) != std::string::npos;) text.replace(at, 2, " ");
  return text;
}

// Whether the page shows path ("Home/Photos") as its destination; text is
// the page's text read.
bool showsDestination(const Desktop& d, const std::string& main, const std::string& path, std::string& text) {
  std::string shown = path;
  for (size_t at = 0; (at = shown.find('/', at)) != std::string::npos; at += 3) shown.replace(at, 1, " / ");
  text = d.pageText(main);
  size_t at = text.find("Destination");
  at = at == std::string::npos ? at : text.find_first_not_of(" \t\n", at + 11);
  return at != std::string::npos && text.compare(at, shown.size(), shown) == 0;
}

// The text of one task list: from its heading to the next one.
std::string pane(const std::string& text, const std::string& heading, const std::string& next) {
  size_t from = text.find(heading);
  if (from == std::string::npos) return "";
  size_t to = next.empty() ? std::string::npos : text.find(next, from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Waits until the task list between heading and next holds want; that
// list's last text (keepFocus as for pageText).
std::string waitPane(const Desktop& d, const std::string& win, const std::string& heading, const std::string& next,
                     const std::string& want, bool keepFocus = false) {
  std::string p;
  eventually(
      [&] {
        p = pane(d.pageText(win, keepFocus), heading, next);
        return p.find(want) != std::string::npos;
      },
      kWaitMs);
  return p;
}

// Goes to a folder through the path bar (Ctrl+L, as in a file manager)
// until the page shows it as the destination (the first tries may come
// before the page is there; a path sent twice goes to the same folder).
bool browseTo(const Desktop& d, const std::string& main, const std::string& path) {
  std::string text;
  auto type = [&] {
    d.fromPathBar(main, "type --delay 20 '" + path + "'");
    d.x("xdotool key Return");
  };
  if (retried(type, [&] { return showsDestination(d, main, path, text); })) return true;
  ADD_FAILURE() << "not at " << path << ":\n" << text;
  return false;
}

// The folder Backups/2026 of Home is browsed to through the path bar and
// becomes the destination; a mixed folder handed over (the file manager's
// import) lands in it whole, documents included, byte for byte, and the
// task shows finished at 100 %.
TEST(KestruneUIDesktop, BrowseIntoASubfolderAndImportAMixedFolderIntoIt) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string target = seedFolder(d.service(), "Backups/2026", "keep.txt");
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string listed = waitText(d, main, "Legacy");
  ASSERT_NE(listed.find("Home"), std::string::npos);
  EXPECT_NE(plainSpaces(listed).find("8.0 GiB free of 10.0 GiB"), std::string::npos) << listed;

  ASSERT_TRUE(browseTo(d, main, "Home/Backups/2026"));
  std::string text = waitText(d, main, "keep.txt");
  EXPECT_NE(text.find("keep.txt"), std::string::npos) << text;

  std::string mixed = d.dir().at("Mixed");
  ASSERT_TRUE(makeMixedFolder(mixed));
  EXPECT_EQ(d.runApp({"--import", mixed}), 0);
  std::string diff;
  EXPECT_TRUE(eventually([&] { return (diff = compareBelow(d.service(), mixed, target)).empty(); }, kWaitMs))
      << diff << d.logs();
  // The files are all there before the task has recorded its end: the
  // pane says so at its next poll.
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "finished");
  EXPECT_NE(p.find("finished"), std::string::npos) << p;
  EXPECT_NE(p.find("5 of 5 files"), std::string::npos) << p;
  EXPECT_NE(p.find("100 %"), std::string::npos) << p;
  screenshot(d, main, "browser");
}

// A path sent while the first folder is still on its way is gone to once
// that folder is there, and one being typed while a refresh is under way is
// not wiped by the refreshed list: the service holds each of those lists
// back for a while.
TEST(KestruneUIDesktop, APathTypedWhileAFolderLoadsIsKept) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string target = seedFolder(d.service(), "Backups/2026", "keep.txt");
  ASSERT_FALSE(target.empty());
  ASSERT_FALSE(seedFolder(d.service(), "Other", "other.txt").empty());
  // Long beside the few keys each hold must take in (a path typed after
  // the list came would show nothing), as slow as the build is.
  const int holdSeconds = 6 * kSlowdown;
  auto holdList = [&](const std::string& parent) {
    d.service().addFault(
        "{\"method\": \"listFiles\", \"args\": {\"parentid\": \"" + parent +
        "\", \"maxcount\": \"500\"}, \"action\": \"stall\", \"seconds\": " + std::to_string(holdSeconds) + "}");
  };
  holdList("0");
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  // Sent once, with no retry, while the page waits for its first folder.
  ASSERT_NE(waitText(d, main, "Loading...").find("Loading..."), std::string::npos);
  d.fromPathBar(main, "type --delay 20 'Home/Backups/2026'");
  d.x("xdotool key Return");
  std::string text;
  EXPECT_TRUE(eventually([&] { return showsDestination(d, main, "Home/Backups/2026", text); }, kWaitMs)) << text;
  ASSERT_NE(waitText(d, main, "keep.txt").find("keep.txt"), std::string::npos);

  holdList(target);
  auto refreshed = std::chrono::steady_clock::now();
  d.fromPathBar(main, "Tab Return");  // Refresh, held back
  d.fromPathBar(main, "type --delay 20 'Home/Other'");
  // Return only once the held list came (its hold is over and the page
  // loads nothing); reading the page keeps the bar's text, it only passes
  // through the bar.
  EXPECT_TRUE(eventually(
      [&] {
        if (std::chrono::steady_clock::now() - refreshed <= std::chrono::seconds(holdSeconds + 1)) return false;
        // A read the page had no time to copy is no text, not a page done loading.
        const std::string page = d.pageText(main);
        return !page.empty() && page.find("Loading...") == std::string::npos;
      },
      kWaitMs));
  d.fromPathBar(main, "Return");
  EXPECT_TRUE(eventually([&] { return showsDestination(d, main, "Home/Other", text); }, kWaitMs)) << text;
}

// Seeds bytes as a file of Home at path; false when the service refused.
bool seedFile(const DevService& svc, const std::string& path, const std::string& bytes) {
  return !svc.seed(path, bytes).empty();
}

// The monitor and the program started, the account signed in and the main
// page at folder: the main window, or empty when any step failed.
std::string signedInAt(Desktop& d, const std::string& folder) {
  if (!d.startMonitor() || !d.startApp()) return "";
  std::string main = signIn(d, kEmail, kPassword);
  return !main.empty() && browseTo(d, main, folder) ? main : "";
}

// Answers the folder chooser titled title with folder: the path typed into
// its location field.
bool chooseFolder(const Desktop& d, const std::string& title, const std::string& folder) {
  std::string dlg = d.waitWindow(title);
  if (dlg.empty()) return false;
  d.x("xdotool windowfocus --sync " + dlg + " key ctrl+l sleep 0.5 type --delay 20 '" + folder + "'");
  d.x("xdotool sleep 1 key Return");
  return eventually([&] { return d.window(title).empty(); }, kWaitMs);
}

// Two files of a service folder chosen in the list and exported through the
// folder chooser arrive in the local folder byte for byte.
TEST(KestruneUIDesktop, ExportOfChosenFilesArrivesByteExact) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string photo = run_command("head -c 200000 /dev/urandom | base64 -w0");
  ASSERT_TRUE(seedFile(d.service(), "Photos/a.jpg", photo));
  ASSERT_TRUE(seedFile(d.service(), "Photos/b.txt", "some text\n"));
  std::string main = signedInAt(d, "Home/Photos");
  ASSERT_FALSE(main.empty()) << d.logs();
  ASSERT_NE(waitText(d, main, "b.txt").find("a.jpg"), std::string::npos);

  // From the path field: Refresh, the two files' boxes, then the three
  // actions, Export the last.  With nothing ticked the page says so.
  d.x("xdotool key ctrl+l Tab Tab Tab Tab Tab Tab Return");
  std::string said = waitText(d, main, "Select the files or folders to export first.");
  ASSERT_NE(said.find("Select the files or folders to export first."), std::string::npos) << said;
  EXPECT_TRUE(d.window("Export").empty());
  d.x("xdotool key ctrl+l Tab Tab space Tab space Tab Tab Tab Return");
  std::string out = d.dir().at("exported");
  mkdir(out.c_str(), 0700);
  ASSERT_TRUE(chooseFolder(d, "Export", out)) << d.logs();
  std::string diff;
  EXPECT_TRUE(eventually(
      [&] {
        diff = run_command("cd '" + out + "' && for f in a.jpg b.txt; do p=$(find . -name \"$f\" | head -1); "
                           "[ -n \"$p\" ] && sha256sum < \"$p\" || echo missing $f; done");
        return diff == DevService::sha256(photo) + "  -\n" + DevService::sha256("some text\n") + "  -\n";
      },
      kWaitMs))
      << diff << d.logs();
  std::string p = waitPane(d, main, "Exports", "", "finished");
  EXPECT_NE(p.find("2 of 2 files"), std::string::npos) << p;
}

// With "testlang" the program picks the German pages, and the pages their
// German strings.
TEST(KestruneUIDesktop, TestlangChoosesTheLanguageFolder) {
  Desktop d("", true, "", "", "testlang\tde\n");
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string win = d.waitWindow("Kestrune");
  ASSERT_FALSE(win.empty()) << d.logs();
  std::string text = waitText(d, win, "Bei Kestrune anmelden");
  EXPECT_NE(text.find("Passwort"), std::string::npos) << text;
  EXPECT_EQ(text.find("Password"), std::string::npos) << text;
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  text = waitText(d, main, "Automatische Importe");
  EXPECT_NE(text.find("Dienste"), std::string::npos) << text;
  EXPECT_NE(text.find("Dateien importieren..."), std::string::npos) << text;
  // Sizes in binary units with the language's decimal separator.
  EXPECT_NE(plainSpaces(text).find("8,0 GiB frei von 10,0 GiB"), std::string::npos) << text;
}

// The settings page: the drive settings reach the monitor (which keeps
// them), the web front end opens in the browser, and signing out there
// brings back the sign-in page.
TEST(KestruneUIDesktop, SettingsReachTheMonitorAndSignOutEndsTheSession) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  ASSERT_NE(waitText(d, main, "Legacy").find("Preferences"), std::string::npos);
  // The heading, then the first button: Preferences.
  std::string prefs;
  for (int i = 0; i < 8 && prefs.empty(); i++) {
    ASSERT_TRUE(d.clickHeading(main, 60, 45, "Kestrune"));
    d.x("xdotool key Tab Return");
    eventually([&] { return !(prefs = d.window("Preferences")).empty(); }, kWaitMs / 8);
  }
  ASSERT_FALSE(prefs.empty()) << d.logs();
  std::string text = waitText(d, prefs, "System:");
  ASSERT_NE(text.find("Kestrune Backup "), std::string::npos) << text;
  screenshot(d, prefs, "preferences");

  const std::string monitorPrefs = d.dir().at(geteuid() == 0 ? "prefs/anyuser" : "prefs/user") +
                                   "/com.kestrune.KestruneMonitor.prefs";
  ASSERT_EQ(read_whole_file(monitorPrefs).find("drive.enabled"), std::string::npos);
  // The first two boxes (drive shown, one drive per service) are on: both
  // go off.
  ASSERT_TRUE(d.clickHeading(prefs, 40, 45, "Preferences"));
  d.x("xdotool key Tab space");
  text = waitText(d, prefs, "The drive took the setting.");
  EXPECT_NE(text.find("The drive took the setting."), std::string::npos) << text << d.logs();
  // Reading the page clicked elsewhere: back from the top to the second box.
  ASSERT_TRUE(d.clickHeading(prefs, 40, 45, "Preferences"));
  d.x("xdotool key Tab Tab space");
  EXPECT_TRUE(eventually(
      [&] {
        std::string p = read_whole_file(monitorPrefs);
        return p.find("drive.enabled\t0") != std::string::npos && p.find("drive.multi\t0") != std::string::npos;
      },
      kWaitMs))
      << read_whole_file(monitorPrefs) << d.logs();

  // Past the third box, reload, defaults and the refresh interval: the web
  // front end, then sign-out.
  d.x("xdotool key Tab Tab Tab Tab Tab Return");
  EXPECT_TRUE(eventually([&] { return d.opened() == d.service().base() + "/\n"; }, kWaitMs)) << d.opened();
  // Sign-out asks first: No keeps the session, Yes (which has the focus)
  // ends it.
  // (The question is read with the keys only: a click would move the focus.)
  d.x("xdotool key Tab Return");
  text = waitText(d, prefs, "Sign out of Kestrune?", true);
  ASSERT_NE(text.find("Sign out of Kestrune?"), std::string::npos) << text;
  d.x("xdotool key Tab Return");  // No
  EXPECT_TRUE(eventually([&] { return d.pageText(prefs, true).find("Sign out of Kestrune?") == std::string::npos; }, kWaitMs));
  EXPECT_FALSE(d.window("Kestrune Backup").empty());
  ASSERT_TRUE(d.clickHeading(prefs, 40, 45, "Preferences"));
  d.x("xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Return");
  ASSERT_NE(waitText(d, prefs, "Sign out of Kestrune?", true).find("Sign out of Kestrune?"), std::string::npos);
  d.x("xdotool key Return");  // Yes
  EXPECT_TRUE(eventually([&] { return d.window("Kestrune Backup").empty() && !d.window("Kestrune").empty(); }, kWaitMs))
      << d.logs();
  EXPECT_TRUE(d.window("Preferences").empty());
  std::string signin = d.window("Kestrune");
  text = waitText(d, signin, "Sign in to Kestrune");
  EXPECT_NE(text.find("Sign in to Kestrune"), std::string::npos) << text;
}

// A drive that ended by itself is shown on the main page with what is
// being done about it, without a click (its restart is set far off here so
// the page is read while it is down), and goes from the page once a reload
// has it running again.
TEST(KestruneUIDesktop, ADriveThatStoppedIsShownOnTheMainPageUntilItRunsAgain) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  d.addMonitorPrefs("drive.restartfirstms\t600000\n");
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  ASSERT_NE(waitText(d, main, "Legacy").find("Preferences"), std::string::npos);
  // The stub drives are the monitor's children.
  pid_t drive = -1;
  ASSERT_TRUE(eventually(
      [&] {
        return (drive = atoi(
                    run_command("ps -o pid= --ppid " + std::to_string(d.monitorPid()) + " | head -1").c_str())) > 0;
      },
      kWaitMs));
  const std::string said = "drive stopped unexpectedly; starting it again";
  EXPECT_EQ(d.pageText(main).find(said), std::string::npos);
  ASSERT_EQ(kill(drive, SIGKILL), 0);
  std::string text = waitText(d, main, said);
  EXPECT_NE(text.find(said), std::string::npos) << text << d.logs();
  // A reload (the tray's item) starts it at once: the line goes.
  run_command("curl -s --unix-socket '" + d.dir().at("run/kestrune") + "/xqxmon." + std::to_string(getuid()) +
              "' -H 'Connection: close' 'http://x/svc/zvmon/json/reloadDrive'");
  EXPECT_TRUE(eventually([&] { return d.pageText(main).find(said) == std::string::npos; }, kWaitMs)) << d.logs();
}

// From the path field: Refresh, then (in an empty folder) the three
// actions, then the first task's first control.
const char kToAutoImport[] = "xdotool key ctrl+l Tab Tab Tab Return";
const char kToFirstTask[] = "xdotool key ctrl+l Tab Tab Tab Tab Tab";

// An auto-import made from the page (folder chooser) runs at once and
// sends what is put into its folder afterwards; its buttons pause it,
// resume it (sending what came meanwhile) and remove it, each offered
// only where the engine takes it.
TEST(KestruneUIDesktop, AutoImportFromThePageWatchesAndPausesResumesAndGoes) {
  Desktop d("", true, "", "", kShortQuiet);
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(seedFile(d.service(), "Auto/.keep", "k"));
  ASSERT_TRUE(seedFile(d.service(), "Idle/.keep", "k"));
  std::string watched = d.dir().at("watched");
  ASSERT_EQ(mkdir(watched.c_str(), 0700), 0);
  std::string main = signedInAt(d, "Home/Auto");
  ASSERT_FALSE(main.empty()) << d.logs();
  d.x(kToAutoImport);
  ASSERT_TRUE(chooseFolder(d, "Auto-import", watched)) << d.logs();
  std::string p = waitPane(d, main, "Auto-imports", "Exports", "watching");
  EXPECT_NE(p.find("Pause"), std::string::npos) << p;
  EXPECT_EQ(p.find("Resume"), std::string::npos) << p;
  // The task's buttons are reached by keys past the folder's list: the
  // page shows a folder whose list stays empty while the task sends.
  ASSERT_TRUE(browseTo(d, main, "Home/Idle"));

  auto stored = [&](const std::string& name) {
    return eventually(
        [&] {
          return d.service().control("GET", std::string("/tree?serviceid=") + DevService::kHome).find("\"" + name + "\"") !=
                 std::string::npos;
        },
        kWaitMs);
  };
  // The list is built anew as the task sends a file; the button reached
  // by keys before keeps the focus, so the key pressed after acts on it.
  d.x(kToFirstTask);
  ASSERT_TRUE(d.dir().touch("watched/first.txt", "first"));
  EXPECT_TRUE(stored("first.txt")) << d.logs();
  p = waitPane(d, main, "Auto-imports", "Exports", "1 of 1 file", true);
  EXPECT_NE(p.find("1 of 1 file"), std::string::npos) << p;
  d.x("xdotool key Return");  // Pause
  p = waitPane(d, main, "Auto-imports", "Exports", "paused");
  EXPECT_NE(p.find("Resume"), std::string::npos) << p;
  EXPECT_EQ(p.find("Pause"), std::string::npos) << p;
  ASSERT_TRUE(d.dir().touch("watched/second.txt", "second"));
  d.x(std::string(kToFirstTask) + " Return");  // Resume
  EXPECT_TRUE(stored("second.txt")) << d.logs();
  p = waitPane(d, main, "Auto-imports", "Exports", "watching");
  EXPECT_NE(p.find("Pause"), std::string::npos) << p;
  screenshot(d, main, "browser-tasks");

  d.x(std::string(kToFirstTask) + " Tab Return");  // Remove, which asks first
  std::string asked = waitText(d, main, "Remove the task auto-import: watched", true);
  ASSERT_NE(asked.find("Remove the task auto-import: watched \u2192 Home / Auto?"), std::string::npos) << asked;
  EXPECT_NE(pane(asked, "Auto-imports", "Exports").find("watching"), std::string::npos) << asked;
  d.x("xdotool key Return");  // Yes
  p = waitPane(d, main, "Auto-imports", "Exports", "No tasks.");
  EXPECT_NE(p.find("No tasks."), std::string::npos) << p;
}

// A file the service refuses shows as the task's error, in words, and the
// error count opens the list that names the file.
TEST(KestruneUIDesktop, AnUploadFaultShowsAsAnErrorLineNamingTheFile) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(seedFile(d.service(), "Inbox/.keep", "k"));
  d.service().addFault("{\"method\": \"createFile\", \"args\": {\"filename\": \"refused.txt\"}, \"code\": 817, \"times\": -1}");
  std::string main = signedInAt(d, "Home/Inbox");
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string folder = d.dir().at("Send");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(d.dir().touch("Send/fine.txt", "fine"));
  ASSERT_TRUE(d.dir().touch("Send/refused.txt", "refused"));
  // The import comes and ends while the page is out of sight, where it
  // does not poll: the first the page sees of the task is its end, and it
  // still lists the folder the import made.
  d.x("xdotool windowunmap --sync " + main);
  EXPECT_EQ(d.runApp({"--import", folder}), 0);
  const auto refused = [&] {
    for (const DevService::Entry& e : d.service().entries("rpc", "createFile"))
      if (e.fault == 817) return true;
    return false;
  };
  EXPECT_TRUE(eventually(refused, kWaitMs));
  d.x("xdotool windowmap --sync " + main);
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "1 error");
  EXPECT_NE(p.find("finished with 1 error"), std::string::npos) << p;
  EXPECT_EQ(p.find("refused.txt"), std::string::npos) << p;  // the list is closed
  // The folder's list shows the folder the import made (its box and its
  // link come before the task's buttons).
  static const std::regex sent("Send\\s+Folder");
  std::string text;
  ASSERT_TRUE(eventually([&] { return std::regex_search(text = d.pageText(main), sent); }, kWaitMs)) << text;
  d.x(std::string(kToFirstTask) + " Tab Tab Return");  // the error count
  p = waitPane(d, main, "Imports", "Auto-imports", folder + "/refused.txt: ");
  EXPECT_NE(p.find(folder + "/refused.txt: "), std::string::npos) << p << d.logs();
  EXPECT_EQ(p.find("fine.txt:"), std::string::npos) << p;
}

// A folder dragged from another program (a GTK drag source, as a file
// manager is) and dropped onto the main page is imported into the folder
// the page shows.
TEST(KestruneUIDesktop, AFolderDroppedOntoThePageIsImportedIntoTheShownFolder) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string target = seedFolder(d.service(), "Dropped", ".keep");
  ASSERT_FALSE(target.empty());
  std::string main = signedInAt(d, "Home/Dropped");
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string mixed = d.dir().at("Dragged");
  ASSERT_TRUE(makeMixedFolder(mixed));
  std::string uri;
  ASSERT_EQ(kestrunesock__fileURL(&uri, mixed.c_str()), BRERR_NONE);
  ChildProcess source("DISPLAY=" + d.display() + " NO_AT_BRIDGE=1 exec /usr/bin/python3 '" + testpaths__sourceDir() + "/tests/dragsource.py' '" + uri + "' 2>/dev/null",
                      "ready");
  std::string src = d.waitWindow("dragsrc");
  ASSERT_FALSE(src.empty());
  // Pressed on the button, moved in steps onto the page's folder list, let go.
  std::string steps;
  for (int i = 1; i <= 12; i++) steps += "mousemove_relative 30 15 sleep 0.1 ";
  d.x("xdotool mousemove --window " + src + " 100 50 mousedown 1 sleep 0.3 " + steps + "sleep 1 mouseup 1");
  std::string diff;
  EXPECT_TRUE(eventually([&] { return (diff = compareBelow(d.service(), mixed, target)).empty(); }, kWaitMs))
      << diff << d.logs();
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "finished");
  EXPECT_NE(p.find("5 of 5 files"), std::string::npos) << p;
}

// Revokes every session token of the service's users but those it issued
// at start; the number revoked.
int revokeIssuedTokens(const DevService& svc) {
  std::string out = run_python(
      "import json, urllib.request\n"
      "base = '" + svc.base() + "/_control'\n"
      "info = json.load(urllib.request.urlopen(base + '/info'))\n"
      "n = 0\n"
      "for u in info['users']:\n"
      "    for t in u['valtokens']:\n"
      "        if t in info['initial_tokens']: continue\n"
      "        r = urllib.request.Request(base + '/revoke', data=json.dumps({'valtoken': t}).encode(),\n"
      "                                   headers={'Content-Type': 'application/json'})\n"
      "        n += json.load(urllib.request.urlopen(r))['revoked']\n"
      "print(n)\n");
  return atoi(out.c_str());
}

// A stored session is checked with the service before the main page opens:
// one it still holds opens the main page without a question, one it has
// revoked brings the sign-in page back, saying why.
TEST(KestruneUIDesktop, AStoredSessionIsCheckedBeforeTheMainPage) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  ASSERT_FALSE(signIn(d, kEmail, kPassword).empty()) << d.logs();
  ASSERT_EQ(d.quitApp(), 0) << d.logs();

  // Started with a stored session the program stays in the background
  // (as at login) with its main page loaded (which lists a folder: nothing
  // else here does); a second start shows the main window.
  d.service().clearLog();
  ASSERT_TRUE(d.startApp());
  ASSERT_TRUE(eventually([&] { return !d.service().entries("rpc", "listFiles").empty(); }, kWaitMs)) << d.logs();
  EXPECT_EQ(d.runApp({}), 0);
  std::string main = d.waitWindow("Kestrune Backup");
  ASSERT_FALSE(main.empty()) << d.logs();
  EXPECT_TRUE(d.window("Kestrune").empty());
  EXPECT_EQ(d.service().entries("rpc", "loginUser").size(), 0u);
  ASSERT_EQ(d.quitApp(), 0) << d.logs();

  ASSERT_GE(revokeIssuedTokens(d.service()), 1);
  ASSERT_TRUE(d.startApp());
  std::string signin = d.waitWindow("Kestrune");
  ASSERT_FALSE(signin.empty()) << d.logs();
  std::string text = waitText(d, signin, "Your session has ended.");
  EXPECT_NE(text.find("Your session has ended."), std::string::npos) << text;
  EXPECT_TRUE(d.window("Kestrune Backup").empty());
  // The e-mail is kept for the next sign-in; typed again, the account opens
  // the main page.
  EXPECT_FALSE(signIn(d, kEmail, kPassword).empty()) << d.logs();
}

// The pages' bound on every wait for the service, shortened for a test (the
// program's own is the task engine's 30 s).
const char kShortWait[] = "ui.servicewait\t4\n";

// The monitor and the program started, the account signed in and the
// services listed as answering: the main window, or empty when a step failed.
std::string signedInOnline(Desktop& d) {
  if (!d.startMonitor() || !d.startApp()) return "";
  std::string main = signIn(d, kEmail, kPassword);
  return !main.empty() && waitText(d, main, "Legacy").find("online") != std::string::npos ? main : "";
}

// Stops (SIGSTOP) the emulated service for the life of the object: it
// takes connections and answers nothing, as a hung server does.
class Frozen {
 public:
  explicit Frozen(const DevService& svc) : pid_(svc.pid()) { EXPECT_TRUE(svc.freeze()); }
  ~Frozen() { thaw(); }
  void thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// With the service stopped, Refresh and a click on a service give up at
// the bound, say that the service does not answer with a button to try
// again, and the services show it; once it answers, trying again brings
// "online" back.  The sign-in has a Cancel while it waits, and gives up
// at the bound too.
TEST(KestruneUIDesktop, NothingWaitsForEverOnAStoppedService) {
  Desktop d("", true, "", "", kShortWait);
  ASSERT_TRUE(d.ready());
  std::string main = signedInOnline(d);
  ASSERT_FALSE(main.empty()) << d.logs();
  {
    Frozen frozen(d.service());
    d.fromPathBar(main, "Tab Return");  // Refresh
    std::string text = waitText(d, main, "not answering");
    EXPECT_NE(text.find("the service does not answer"), std::string::npos) << text;
    EXPECT_NE(text.find("Try again"), std::string::npos) << text;
    EXPECT_EQ(text.find("online"), std::string::npos) << text;
    d.x("xdotool mousemove --window " + main + " 60 125 click 1");  // the first service
    text = waitText(d, main, "The folder cannot be listed: the service does not answer");
    EXPECT_NE(text.find("The folder cannot be listed: the service does not answer"), std::string::npos) << text;
  }
  d.fromPathBar(main, "Tab Return");  // Refresh again
  std::string text = waitText(d, main, "online");
  EXPECT_EQ(text.find("not answering"), std::string::npos) << text;

  // Sign out (it asks), then sign in against the stopped service.
  ASSERT_TRUE(d.clickHeading(main, 60, 45, "Kestrune"));
  d.x("xdotool key Tab Tab Return");
  ASSERT_NE(waitText(d, main, "Sign out of Kestrune?", true).find("Sign out"), std::string::npos);
  d.x("xdotool key Return");  // Yes
  std::string signin = d.waitWindow("Kestrune");
  ASSERT_FALSE(signin.empty()) << d.logs();
  ASSERT_NE(waitText(d, signin, "Sign in to Kestrune").find("E-mail"), std::string::npos);
  Frozen frozen(d.service());
  typeAccount(d, signin, kEmail, kPassword);
  text = waitText(d, signin, "Signing in...", true);
  EXPECT_NE(text.find("Cancel"), std::string::npos) << text;
  d.x("xdotool key Return");  // Cancel has the focus while the page waits
  text = waitText(d, signin, "The sign-in was cancelled.");
  EXPECT_NE(text.find("The sign-in was cancelled."), std::string::npos) << text;
  typeAccount(d, signin, kEmail, kPassword);
  text = waitText(d, signin, "The service does not answer.");
  EXPECT_NE(text.find("The service does not answer."), std::string::npos) << text;
  frozen.thaw();
  EXPECT_FALSE(signIn(d, kEmail, kPassword).empty()) << d.logs();
}

// A list of services asked for again while the first call is held: the
// first one's bound passing afterwards says nothing about the services,
// which the second list showed answering.
TEST(KestruneUIDesktop, AnOlderCallEndingLaterDoesNotUndoANewerOne) {
  Desktop d("", true, "", "", kShortWait);
  ASSERT_TRUE(d.ready());
  std::string main = signedInOnline(d);
  ASSERT_FALSE(main.empty()) << d.logs();
  d.service().addFault("{\"method\": \"listServices\", \"action\": \"stall\", \"seconds\": 30}");
  auto asked = std::chrono::steady_clock::now();
  d.fromPathBar(main, "Tab Return");  // Refresh: held
  d.fromPathBar(main, "Tab Return");  // and again: answered
  // Past the held call's bound (4 s), with the page read after it: a read
  // the busy page did not copy in time is no text, not what the page says.
  std::string text;
  eventually(
      [&] {
        text = d.pageText(main);
        return std::chrono::steady_clock::now() - asked > std::chrono::seconds(8) && !text.empty();
      },
      kWaitMs);
  EXPECT_NE(text.find("online"), std::string::npos) << text;
  EXPECT_EQ(text.find("not answering"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot be listed"), std::string::npos) << text;
}

// A folder of the given files, each of its size in bytes of random data.
bool makeFolder(const std::string& dir, const std::vector<std::pair<std::string, int>>& files) {
  std::string cmd = "mkdir -p '" + dir + "'";
  for (const auto& f : files)
    cmd += " && head -c " + std::to_string(f.second) + " /dev/urandom > '" + dir + "/" + f.first + "'";
  return run_command(cmd + " && echo ok") == "ok\n";
}

// The percentage the pane shows ("... · 37 %"), or -1.
int shownPercent(const std::string& pane) {
  std::smatch m;
  static const std::regex pct("(\\d+) %");
  return std::regex_search(pane, m, pct) ? std::stoi(m[1]) : -1;
}

// Signed in at Home/folder (made on the service), the program handed an
// import into it of the local folder "Incoming", holding one file of bytes
// random bytes that the service takes at rate bytes a second: the main
// window, or empty when a step failed.
std::string slowImportInto(Desktop& d, const std::string& folder, const std::string& file, int bytes, int rate) {
  if (seedFolder(d.service(), folder, ".keep").empty()) return "";
  std::string main = signedInAt(d, "Home/" + folder);
  std::string incoming = d.dir().at("Incoming");
  if (main.empty() || !makeFolder(incoming, {{file, bytes}})) return "";
  d.service().addFault("{\"transfer\": \"PUT\", \"path\": \"/\", \"action\": \"trickle\", \"rate\": " +
                       std::to_string(rate) + ", \"times\": -1}");
  return d.runApp({"--import", incoming}) == 0 ? main : "";
}

// An import into the folder on screen, of a folder holding one big file
// the service takes slowly: while the file is being sent the bar follows
// its bytes and never reads 100 %; the title names the destination by its
// whole path; once the task ends the folder list shows the new folder
// without Refresh.
TEST(KestruneUIDesktop, WhatTheUserJustDidShowsAtOnce) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  // 16 s of sending: the pane is read at its start and again past 20 %.
  std::string main = slowImportInto(d, "Backups/mixed", "big.bin", 16 << 20, 1 << 20);
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "Now: big.bin");
  ASSERT_NE(p.find("Now: big.bin"), std::string::npos) << p << d.logs();
  EXPECT_NE(p.find("import: Incoming \u2192 Home / Backups / mixed"), std::string::npos) << p;
  EXPECT_LT(shownPercent(p), 100) << p;
  // Read again further on: still short of 100 while the file goes.
  std::string later;
  eventually([&] { later = pane(d.pageText(main), "Imports", "Auto-imports"); return later.find("sending") != std::string::npos && shownPercent(later) >= 20; }, kWaitMs);
  if (later.find("Now: big.bin") != std::string::npos) {
    EXPECT_LT(shownPercent(later), 100) << later;
  }

  std::string text;
  static const std::regex listed("Incoming\\s+Folder");
  EXPECT_TRUE(eventually([&] { text = d.pageText(main); return std::regex_search(text, listed); }, kWaitMs))
      << text << d.logs();
  p = pane(text, "Imports", "Auto-imports");
  EXPECT_NE(p.find("finished"), std::string::npos) << p;
  EXPECT_NE(p.find("100 %"), std::string::npos) << p;
}

// A question the user is reading stays while the page lists the shown
// folder again by itself (an import into it ended meanwhile).
// Its 16 s upload stays: asked later than the import ended, the question would pass without the relisting under it.
TEST(KestruneUIDesktop, AQuestionStaysWhileTheFolderIsListedAgain) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string main = slowImportInto(d, "Quiet", "a.bin", 4 << 20, 256 << 10);
  ASSERT_FALSE(main.empty()) << d.logs();
  ASSERT_NE(waitPane(d, main, "Imports", "Auto-imports", "a.bin").find("a.bin"), std::string::npos);
  ASSERT_TRUE(d.clickHeading(main, 60, 45, "Kestrune"));
  d.x("xdotool key Tab Tab Return");  // Sign out, which asks first
  ASSERT_NE(waitText(d, main, "Sign out of Kestrune?", true).find("Sign out"), std::string::npos);
  std::string text;
  static const std::regex listed("Incoming\\s+Folder");
  ASSERT_TRUE(eventually([&] { text = d.pageText(main); return std::regex_search(text, listed); }, kWaitMs))
      << text << d.logs();
  EXPECT_NE(text.find("Sign out of Kestrune?"), std::string::npos) << text;
}

// A page renderer that died (the out-of-memory killer, a crash) leaves no
// blank window: the page is loaded again and works.
TEST(KestruneUIDesktop, APageWhoseRendererDiedComesBack) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(seedFile(d.service(), "Kept/note.txt", "some text\n"));
  std::string main = signedInAt(d, "Home/Kept");
  ASSERT_FALSE(main.empty()) << d.logs();
  ASSERT_NE(waitText(d, main, "note.txt").find("note.txt"), std::string::npos) << d.logs();
  ASSERT_GT(d.killRenderers(), 0) << d.logs();
  ASSERT_TRUE(browseTo(d, main, "Home/Kept")) << d.logs();
  EXPECT_NE(waitText(d, main, "note.txt").find("note.txt"), std::string::npos) << d.logs();
}

// "Import files..." takes a folder too (its chooser's button imports the
// folder it shows), and each chooser's title says what it does: the one
// behind "Add a source..." saves a source.
TEST(KestruneUIDesktop, TheImportChooserTakesAFolderAndEachDialogSaysWhatItDoes) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string target = seedFolder(d.service(), "Chosen", ".keep");
  ASSERT_FALSE(target.empty());
  std::string main = signedInAt(d, "Home/Chosen");
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string folder = d.dir().at("Picked");
  ASSERT_TRUE(makeMixedFolder(folder));

  std::string dlg;
  for (int i = 0; i < 4 && dlg.empty(); i++) {
    // From the path field: Refresh, then Import (the service lists no
    // name that starts with a dot).
    d.fromPathBar(main, "Tab Tab Return");
    dlg = d.waitWindow("Import files or folders");
  }
  if (dlg.empty()) screenshot(d, main, "chooser-missing");
  ASSERT_FALSE(dlg.empty()) << d.logs() << d.x("xdotool search --onlyvisible --name . getwindowname %@ 2>&1");
  d.x("xdotool windowfocus --sync " + dlg + " key ctrl+l sleep 0.5 type --delay 20 '" + folder + "/'");
  d.x("xdotool sleep 1 key Return sleep 1 key alt+i");
  EXPECT_TRUE(eventually([&] { return d.window("Import files or folders").empty(); }, kWaitMs));
  std::string diff;
  EXPECT_TRUE(eventually([&] { return (diff = compareBelow(d.service(), folder, target)).empty(); }, kWaitMs))
      << diff << d.logs();

  // Add a source...: a click on the sidebar's last button, below the four
  // sources of the desktop's home.  (Keys counted back from the path field
  // once went one stop past it on a slow page, onto a source's Auto-import,
  // and every retry pressed that again.)
  std::string src;
  for (int i = 0; i < 4 && src.empty(); i++) {
    d.x("xdotool mousemove --window " + main + " 70 566 click 1");
    src = d.waitWindow("Save a source");
  }
  ASSERT_FALSE(src.empty()) << d.logs();
  EXPECT_TRUE(d.window("Auto-import").empty());
  d.x("xdotool windowfocus --sync " + src + " key Escape");
}

// Each file the service refuses, or whose upload is cut short, says why in
// the task's error list, in words (an unknown fault by its number); the
// task says it ended with errors, how many files went and how many failed,
// and the list of folders shows it.  The faults are the local service's.
TEST(KestruneUIDesktop, EveryFailedFileSaysWhy) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_FALSE(seedFolder(d.service(), "Faults", ".keep").empty());
  for (const char* rule : {"{\"method\": \"createFile\", \"args\": {\"filename\": \"exists.txt\"}, \"code\": 808, \"times\": -1}",
                           "{\"method\": \"createFile\", \"args\": {\"filename\": \"late.txt\"}, \"code\": 607, \"times\": -1}",
                           "{\"method\": \"createFile\", \"args\": {\"filename\": \"odd.txt\"}, \"code\": 815, \"times\": -1}"})
    d.service().addFault(rule);
  std::string main = signedInAt(d, "Home/Faults");
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string folder = d.dir().at("Mixed");
  ASSERT_TRUE(makeFolder(folder, {{"fine.txt", 0}, {"exists.txt", 0}, {"late.txt", 0}, {"odd.txt", 0}}));
  EXPECT_EQ(d.runApp({"--import", folder}), 0);
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "finished with 3 errors");
  EXPECT_NE(p.find("finished with 3 errors"), std::string::npos) << p << d.logs();
  EXPECT_NE(p.find("1 sent, 3 failed of 4 files"), std::string::npos) << p;
  EXPECT_EQ(p.find("errors: failed"), std::string::npos) << p;
  // The keys below count the folder's row: under load the list may not
  // show it yet, and the count then runs past the tasks, round to the
  // header's Preferences.
  std::string listing;
  EXPECT_TRUE(eventually([&] {
    std::string text = d.pageText(main);
    size_t end = text.find("Drop files or folders");
    listing = text.substr(0, end);
    if (end != std::string::npos && listing.find("Mixed") != std::string::npos) return true;
    d.fromPathBar(main, "Tab Return");  // Refresh
    return false;
  }, kWaitMs)) << listing;
  // From the path field: Refresh, the new folder's box and link, the three
  // actions, then the error count; should the list show ".keep" too, its
  // box takes one key more (and the first try only reached Export, which
  // asks for a choice and nothing else).
  for (const char* keys : {"Tab Tab Tab Tab Tab Tab Tab Return", "Tab Tab Tab Tab Tab Tab Tab Tab Return"}) {
    d.fromPathBar(main, keys);
    p = waitPane(d, main, "Imports", "Auto-imports", "odd.txt: ");
    if (p.find("odd.txt: ") != std::string::npos) break;
  }
  const std::pair<const char*, const char*> said[] = {{"exists.txt", "A file of this name is already there"},
                                                      {"late.txt", "The service did not answer in time"},
                                                      {"odd.txt", "The service reported fault 815: Service Expired"}};
  for (const auto& s : said)
    EXPECT_NE(p.find(folder + "/" + s.first + ": " + s.second), std::string::npos) << s.first << "\n" << p;
  EXPECT_EQ(p.find("fine.txt:"), std::string::npos) << p;
  screenshot(d, main, "browser-errors");

  // Run again: the file already there is skipped, not counted as sent
  // (read once the run ended: a file in flight counts among those done).
  EXPECT_EQ(d.runApp({"--import", folder}), 0);
  p = waitPane(d, main, "Imports", "Auto-imports", "0 sent, 3 failed of 4 files");
  EXPECT_NE(p.find("0 sent, 3 failed of 4 files \u00b7 25 % \u00b7 1 skipped"), std::string::npos) << p << d.logs();
}

// ---- failed files: the task's state, its counts and each file's reason ----

// A send the service cuts off by closing the connection and a name that
// holds a tab: each file says why in words (the connection was lost, the
// name cannot be stored), the task counts what went and what failed, and
// its bar is not whole.
TEST(KestruneUIDesktop, ALostConnectionAndANameWithATabSayWhy) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(seedFile(d.service(), "Inbox/.keep", "k"));
  d.service().addFault("{\"transfer\": \"PUT\", \"action\": \"close\"}");
  std::string main = signedInAt(d, "Home/Inbox");
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string folder = d.dir().at("Send");
  ASSERT_TRUE(makeFolder(folder, {{"a.txt", 10}, {"b.txt", 10}, {"tab\tname.txt", 10}}));
  EXPECT_EQ(d.runApp({"--import", folder}), 0);
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "finished with 2 errors");
  EXPECT_NE(p.find("1 sent, 2 failed of 3 files \u00b7 33 %"), std::string::npos) << p << d.logs();
  static const std::regex sent("Send\\s+Folder");
  std::string text;
  ASSERT_TRUE(eventually([&] { return std::regex_search(text = d.pageText(main), sent); }, kWaitMs)) << text;
  d.x(std::string(kToFirstTask) + " Tab Tab Return");  // the error count
  p = waitPane(d, main, "Imports", "Auto-imports", "name.txt: ");
  EXPECT_NE(p.find(": Connection lost: the service closed it"), std::string::npos) << p;
  EXPECT_NE(p.find("name.txt: The name holds a tab or another control character"), std::string::npos) << p;
  EXPECT_EQ(p.find("error -"), std::string::npos) << p;
}

// An import whose only file the service refuses with a fault the program
// has no words of its own for reads failed, not finished at 100 %, counts
// its one file in the singular and offers to run again, in the page's
// language (German here).
TEST(KestruneUIDesktop, AnImportWhoseFilesAllFailedReadsFailed) {
  Desktop d("", true, "", "", "testlang\tde\n");
  ASSERT_TRUE(d.ready());
  d.service().addFault("{\"method\": \"createFile\", \"code\": 899, \"text\": \"Daily quota reached\", \"times\": -1}");
  ASSERT_TRUE(d.startMonitor()) << d.logs();
  ASSERT_TRUE(d.startApp());
  std::string main = signIn(d, kEmail, kPassword);
  ASSERT_FALSE(main.empty()) << d.logs();
  // The import goes into the folder on screen, once the page shows one.
  std::string shown = waitText(d, main, "Dieser Ordner ist leer");
  ASSERT_NE(shown.find("Dieser Ordner ist leer"), std::string::npos) << shown;
  std::string folder = d.dir().at("Quota");
  ASSERT_TRUE(makeFolder(folder, {{"quota.txt", 10}}));
  EXPECT_EQ(d.runApp({"--import", folder}), 0);
  std::string text = waitText(d, main, "1 fehlgeschlagen");
  EXPECT_NE(text.find("0 gesendet, 1 fehlgeschlagen von 1 Datei \u00b7 0 %"), std::string::npos) << text << d.logs();
  EXPECT_EQ(text.find("fertig mit 1 Fehler"), std::string::npos) << text;
  EXPECT_NE(text.find("Erneut ausf\u00fchren"), std::string::npos) << text;
  EXPECT_EQ(text.find("100 %"), std::string::npos) << text;
}

// --- what the pages show while the service or a drive is down ---------------

// The pages' bound on a wait for the service here: long enough to read the
// page within it, as slow as the build is.
const int kBoundSeconds = 4 * kSlowdown;

// Whether the main page shows folder as its destination with nothing left
// loading; text is the page's text read.
bool settledAt(const Desktop& d, const std::string& main, const std::string& folder, std::string& text) {
  return showsDestination(d, main, folder, text) && text.find("Loading...") == std::string::npos;
}

// The preferences window opened from the main page (its heading, then the
// first button), or empty.
std::string openPreferences(const Desktop& d, const std::string& main) {
  std::string prefs;
  for (int i = 0; i < 8 && prefs.empty(); i++) {
    if (!d.clickHeading(main, 60, 45, "Kestrune")) return "";
    d.x("xdotool key Tab Return");
    eventually([&] { return !(prefs = d.window("Preferences")).empty(); }, kWaitMs / 8);
  }
  return prefs;
}

// With the service stopped, a path typed in the path bar shows at once that
// the page waits, and the bound brings the words.  A program started with a
// stored session while the service is stopped says so on its main page as
// soon as that opens, one bound after the start, while the list of services
// it asks for itself still says it waits; not a second bound later.
TEST(KestruneUIDesktop, WhatWaitsOnAStoppedServiceSaysSoAtOnceAndWhyAtTheBound) {
  Desktop d("", true, "", "", "ui.servicewait\t" + std::to_string(kBoundSeconds) + "\n");
  ASSERT_TRUE(d.ready());
  ASSERT_FALSE(seedFolder(d.service(), "Stopped", ".keep").empty());
  std::string main = signedInOnline(d);
  ASSERT_FALSE(main.empty()) << d.logs();
  std::string text;
  ASSERT_TRUE(eventually([&] { return settledAt(d, main, "Home", text); }, kWaitMs)) << text;
  {
    Frozen frozen(d.service());
    d.fromPathBar(main, "type --delay 20 'Home/Stopped'");
    d.x("xdotool key Return");
    text = waitText(d, main, "Loading...");
    EXPECT_NE(text.find("Loading..."), std::string::npos) << text;
    const std::string said = "The folder cannot be listed: the service does not answer";
    text = waitText(d, main, said);
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_EQ(text.find("Loading..."), std::string::npos) << text;
  }
  ASSERT_EQ(d.quitApp(), 0) << d.logs();

  Frozen frozen(d.service());
  ASSERT_TRUE(d.startApp());
  // Shown once the program listens (a second start before then would be
  // the program itself), while it checks the session.
  const std::string listens = d.dir().at("run/kestrune/xqxapp." + std::to_string(getuid()));
  struct stat st;
  ASSERT_TRUE(eventually([&] { return stat(listens.c_str(), &st) == 0; }, kWaitMs)) << d.logs();
  EXPECT_EQ(d.runApp({}), 0);
  main = d.waitWindow("Kestrune Backup");
  ASSERT_FALSE(main.empty()) << d.logs();
  text = waitText(d, main, "the service does not answer");
  EXPECT_NE(text.find("The services cannot be listed: the service does not answer"), std::string::npos) << text;
  EXPECT_NE(text.find("Waiting for the service..."), std::string::npos) << text;
}

// Each note says what is true: a chooser closed without a choice is no
// failure; the note of a task queued goes once the task has ended (here
// with every file refused); a standard folder that does not exist is shown
// as not found, one that does is not; and the drive's defaults are what a
// fresh monitor has, with the volume of what others share off.
TEST(KestruneUIDesktop, TheNotesSayWhatIsTrue) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(mkdir(d.dir().at("home/Pictures").c_str(), 0700), 0);
  ASSERT_FALSE(seedFolder(d.service(), "Chosen", ".keep").empty());
  d.service().addFault("{\"method\": \"createFile\", \"code\": 815, \"times\": -1}");
  std::string main = signedInAt(d, "Home/Chosen");
  ASSERT_FALSE(main.empty()) << d.logs();

  std::string text = waitText(d, main, "Pictures");
  for (const char* missing : {"Music", "Videos", "Documents"})
    EXPECT_NE(text.find(std::string(missing) + " \u2014 not found"), std::string::npos) << missing << "\n" << text;
  EXPECT_EQ(text.find("Pictures \u2014 not found"), std::string::npos) << text;

  // From the path field: Refresh, then Import (the service lists no name
  // that starts with a dot).
  auto chooser = [&] {
    std::string dlg;
    for (int i = 0; i < 4 && dlg.empty(); i++) {
      d.fromPathBar(main, "Tab Tab Return");
      dlg = d.waitWindow("Import files or folders");
    }
    return dlg;
  };
  std::string dlg = chooser();
  ASSERT_FALSE(dlg.empty()) << d.logs();
  d.x("xdotool windowfocus --sync " + dlg + " key Escape");
  ASSERT_TRUE(eventually([&] { return d.window("Import files or folders").empty(); }, kWaitMs));
  text = waitText(d, main, "Destination");
  EXPECT_EQ(text.find("Nothing was imported"), std::string::npos) << text;

  std::string folder = d.dir().at("Refused");
  ASSERT_TRUE(makeFolder(folder, {{"a.txt", 10}, {"b.txt", 10}}));
  dlg = chooser();
  ASSERT_FALSE(dlg.empty()) << d.logs();
  d.x("xdotool windowfocus --sync " + dlg + " key ctrl+l sleep 0.5 type --delay 20 '" + folder + "/'");
  d.x("xdotool sleep 1 key Return sleep 1 key alt+i");
  std::string p = waitPane(d, main, "Imports", "Auto-imports", "finished");
  EXPECT_NE(p.find("finished"), std::string::npos) << p << d.logs();
  // The page as it is now, from a read the page copied.
  eventually([&] { return !(text = d.pageText(main)).empty(); }, kWaitMs);
  EXPECT_NE(text.find("Refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("Queued: import"), std::string::npos) << text;

  std::string prefs = openPreferences(d, main);
  ASSERT_FALSE(prefs.empty()) << d.logs();
  ASSERT_NE(waitText(d, prefs, "System:").find("System:"), std::string::npos);
  const std::string monitorPrefs =
      d.dir().at(geteuid() == 0 ? "prefs/anyuser" : "prefs/user") + "/com.kestrune.KestruneMonitor.prefs";
  // The third box (what others share) on, then Restore the defaults.
  ASSERT_TRUE(d.clickHeading(prefs, 40, 45, "Preferences"));
  d.x("xdotool key Tab Tab Tab space");
  ASSERT_TRUE(
      eventually([&] { return read_whole_file(monitorPrefs).find("drive.shared\t1") != std::string::npos; }, kWaitMs))
      << read_whole_file(monitorPrefs) << d.logs();
  ASSERT_TRUE(d.clickHeading(prefs, 40, 45, "Preferences"));
  d.x("xdotool key Tab Tab Tab Tab Tab Return");
  EXPECT_TRUE(
      eventually([&] { return read_whole_file(monitorPrefs).find("drive.shared") == std::string::npos; }, kWaitMs))
      << read_whole_file(monitorPrefs) << d.logs();
}

// A drive that ended is started again within a second, often before the
// pages ask again: once it runs again both pages still say that it ended,
// with the reason.
TEST(KestruneUIDesktop, ADriveThatEndedAndRunsAgainIsShownWithItsReason) {
  Desktop d;
  ASSERT_TRUE(d.ready());
  std::string main = signedInOnline(d);
  ASSERT_FALSE(main.empty()) << d.logs();
  // The stub drives are the monitor's children.
  auto firstDrive = [&] {
    return atoi(run_command("ps -o pid= --ppid " + std::to_string(d.monitorPid()) + " | head -1").c_str());
  };
  pid_t drive = -1, again = -1;
  ASSERT_TRUE(eventually([&] { return (drive = firstDrive()) > 0; }, kWaitMs));
  ASSERT_EQ(kill(drive, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return (again = firstDrive()) > 0 && again != drive; }, kWaitMs)) << d.logs();
  const std::string said = "drive stopped unexpectedly (Signaled: 9) and was started again.";
  std::string text = waitText(d, main, said);
  EXPECT_NE(text.find(said), std::string::npos) << text << d.logs();

  std::string prefs = openPreferences(d, main);
  ASSERT_FALSE(prefs.empty()) << d.logs();
  text = waitText(d, prefs, said);
  EXPECT_NE(text.find(said), std::string::npos) << text;
}

}  // namespace
