/*
 * Checks the VQValue tree: building it, copying and moving it, and turning it into JSON and back.
 * What the writer produces is mostly handed to Python's json module through a temporary file, so
 * that the project's own parser does not vouch for it. The parser is checked the other way round,
 * by writing the parsed value out again, and a refused text must leave the output value as it was.
 */
#include "vqvalue.h"

#include <gtest/gtest.h>

#include <string>

#include "cmdoracle.h"
#include "pyoracle.h"

namespace {

// Python's strict json reader against the document the sample stands for,
// key order included.
std::string pythonAgrees(const std::string& json) {
  // A named local, so the file is still there while Python runs.
  TempFile f(json);
  // Comparing two Python dicts ignores order, so list(a) == list(b) is what checks the order of
  // the outermost keys. The end='' keeps a newline off the answer, which the caller compares with
  // "True".
  return run_python(
      "import json\n"
      "a = json.loads(open('" + f.path() + "', encoding='utf-8').read(), strict=True)\n"
      "b = {'taskid': '0123456789abcdef0123456789abcdef', 'finished': True, 'running': False,\n"
      "     'timestamp': 1718000000123, 'negative': -5, 'nothing': None,\n"
      "     'srcuris': ['file:///home/u/Pictures',\n"
      "                 'quote \" backslash \\\\ tab \\t nl \\n cr \\r bell \\x07 end',\n"
      "                 'caf\\u00e9 \\u20ac'],\n"
      "     'nested': {'deep': [{}]}}\n"
      "print(a == b and list(a) == list(b), end='')");
}

VQValue sample() {
  VQValue v = VQValue::map();
  v.set("taskid", VQValue("0123456789abcdef0123456789abcdef"));
  v.set("finished", VQValue::flag(true));
  v.set("running", VQValue::flag(false));
  // The cast picks the 64-bit integer constructor; this number does not fit in 32 bits.
  v.set("timestamp", VQValue((int64_t)1718000000123));
  v.set("negative", VQValue((int64_t)-5));
  v.set("nothing", VQValue());
  // set() returns a reference to the stored value, so the appends below go straight into the tree.
  // The reference is not used again after the next set() on v.
  VQValue& uris = v.set("srcuris", VQValue::array());
  uris.append(VQValue("file:///home/u/Pictures"));
  uris.append(VQValue("quote \" backslash \\ tab \t nl \n cr \r bell \x07 end"));
  uris.append(VQValue("caf\xc3\xa9 \xe2\x82\xac"));
  v.set("nested", VQValue::map()).set("deep", VQValue::array()).append(VQValue::map());
  return v;
}

TEST(VQValueJSON, PythonReadsWhatWeWrite) {
  const std::string ours = sample().toJSON();
  EXPECT_EQ(pythonAgrees(ours), "True") << ours;
}

TEST(VQValueJSON, ScalarsAndEmptyContainers) {
  struct Case {
    VQValue v;
    const char* json;
  } cases[] = {
      {VQValue(), "null"},
      {VQValue::flag(true), "true"},
      {VQValue::flag(false), "false"},
      {VQValue((int64_t)INT64_MIN), "-9223372036854775808"},
      {VQValue(""), "\"\""},
      {VQValue((const char*)nullptr), "null"},
      {VQValue::array(), "[]"},
      {VQValue::map(), "{}"},
  };
  // A null char pointer becomes null while an empty text stays a text. INT64_MIN has no positive
  // counterpart in 64 bits, so a writer that negates first and then prints the digits would fail
  // on it.
  for (const Case& c : cases) EXPECT_EQ(c.v.toJSON(), c.json);
}

// Texts whose escapes outgrow the writer's first guess, one long enough to
// need more room than is left, written after what the text already held.
TEST(VQValueJSON, EscapesBeyondTheFirstGuessReadBackWhole) {
  VQValue v = VQValue::map();
  VQValue& list = v.set("l", VQValue::array());
  for (int i = 0; i < 300; i++) list.append(VQValue(std::string(i % 40, '\x01') + "\"\\"));
  // Every newline becomes two characters, so this member alone takes 140000.
  v.set("long", VQValue(std::string(70000, '\n')));
  v.set("n", VQValue((int64_t)-1234567));
  // appendJSON() must add to the string and not replace it; the seven characters are cut off again
  // before Python reads the rest.
  std::string out = "prefix ";
  v.appendJSON(&out);
  ASSERT_EQ(out.compare(0, 7, "prefix "), 0);
  TempFile f(out.substr(7));
  EXPECT_EQ(run_python("import json\n"
                       "a = json.loads(open('" + f.path() + "', encoding='utf-8').read(), strict=True)\n"
                       "b = {'l': ['\\x01' * (i % 40) + '\"\\\\' for i in range(300)], 'long': '\\n' * 70000,\n"
                       "     'n': -1234567}\n"
                       "print(a == b and list(a) == list(b), end='')"),
            "True");
}

// Values copy and move like the texts and lists they hold, whatever kind
// they held before; taking a value's own member over is safe.
TEST(VQValueKinds, CopyMoveAndAssignAcrossKinds) {
  // One value of each kind, used by index further down: 3 is the text, 4 the array and 5 the map.
  const VQValue kinds[] = {VQValue(), VQValue::flag(true), VQValue((int64_t)42), VQValue(std::string(40, 't')),
                           [] {
                             VQValue a = VQValue::array();
                             a.append(VQValue("item"));
                             return a;
                           }(),
                           [] {
                             VQValue m = VQValue::map();
                             m.set("k", VQValue(std::string(30, 'v')));
                             return m;
                           }()};
  for (const VQValue& from : kinds) {
    for (const VQValue& to : kinds) {
      // Starting from a value of each other kind makes the assignment drop the old content before
      // or while it takes the new one, in all 36 pairs.
      VQValue copy = to;
      copy = from;
      EXPECT_EQ(copy, from);
      VQValue moved = to;
      VQValue source = from;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      // A moved-from value keeps its kind and is left with size 0, so a moved-from map is an empty
      // map and not nil.
      EXPECT_EQ(source.kind(), from.kind());
      EXPECT_EQ(source.size(), 0u);
      VQValue built(std::move(moved));
      EXPECT_EQ(built.toJSON(), from.toJSON());
    }
  }
  VQValue self = kinds[5];
  // Assigning through the reference is a self-assignment, which must not clear the content before
  // copying it.
  VQValue& alias = self;
  self = alias;
  EXPECT_EQ(self, kinds[5]);
  VQValue outer = VQValue::array();
  const VQValue& item = outer.append(VQValue(std::string(30, 'i')));
  // The source lives inside the array that the assignment throws away, so its text has to be taken
  // before the old items are destroyed. The move from a map member below needs the same order.
  outer = item;
  EXPECT_EQ(outer.asText(), std::string(30, 'i'));
  VQValue holder = VQValue::map();
  VQValue& member = holder.set("k", VQValue(std::string(30, 'v')));
  holder = std::move(member);
  EXPECT_EQ(holder.asText(), std::string(30, 'v'));
  // Reading another kind gives that kind's empty value.
  EXPECT_TRUE(kinds[3].items().empty());
  EXPECT_TRUE(kinds[4].entries().empty());
  EXPECT_EQ(kinds[5].asText(), "");
}

TEST(VQValueMap, SetReplacesInPlaceAndKeepsOrder) {
  // A default value is nil; the first set() turns it into a map.
  VQValue v;
  v.set("a", VQValue((int64_t)1));
  v.set("b", VQValue((int64_t)2));
  // The number becomes a text, yet "a" keeps its place before "b".
  v.set("a", VQValue("x"));
  EXPECT_EQ(v.toJSON(), "{\"a\":\"x\",\"b\":2}");
  EXPECT_EQ(v.get("b")->asInt(), 2);
  EXPECT_EQ(v.get("zz"), nullptr);
  // remove() returns how many members it took out, so a second call for the same name gives 0.
  EXPECT_EQ(v.remove("a"), 1);
  EXPECT_EQ(v.remove("a"), 0);
  EXPECT_EQ(v.toJSON(), "{\"b\":2}");
  // Reading another kind gives that kind's empty value.
  EXPECT_EQ(v.get("b")->asText(), "");
  // Reading does not convert: the text "1" is not a true flag.
  EXPECT_FALSE(VQValue("1").asBool());
}

// Names are checked for escapes once, when stored: members moving up over
// a removed one, values put in from plain-named members and copies of the
// map all keep the names that need escapes escaped.
TEST(VQValueMap, NamesNeedingEscapesStayEscaped) {
  VQValue other = VQValue::map();
  other.set("x", VQValue((int64_t)9));
  VQValue m = VQValue::map();
  m.set("plain", VQValue((int64_t)1));
  m.add("quo\"te", VQValue((int64_t)2));
  m.set("ctl\x01", VQValue((int64_t)3));
  // The source value sits under the plain name "x". Replacing a value must not carry over what is
  // known about the source's name, or the quote in this name would be written unescaped.
  m.set("quo\"te", other.entries()[0].second);
  VQValue& held = m.set("ctl\x01", VQValue());
  // The same through a reference to the stored value, where the map itself is not called.
  held = other.entries()[0].second;
  EXPECT_EQ(m.toJSON(), "{\"plain\":1,\"quo\\\"te\":9,\"ctl\\u0001\":9}");
  EXPECT_EQ(m.remove("plain"), 1);
  const VQValue copy = m;
  VQValue moved = VQValue(copy);
  for (const VQValue* v : {(const VQValue*)&m, &copy, (const VQValue*)&moved})
    EXPECT_EQ(v->toJSON(), "{\"quo\\\"te\":9,\"ctl\\u0001\":9}");
  EXPECT_EQ(other.toJSON(), "{\"x\":9}");
}

TEST(VQValueParse, ObjectsArraysAndTextScalars) {
  const std::string doc = "{\"a\":\"x\\u00e9\",\"n\":5,\"t\":true,\"z\":null,\"l\":[\"p\",{\"q\":\"r\"}],\"m\":{}}";
  VQValue v;
  ASSERT_EQ(VQValue__parseJSON(&v, doc.data(), (unsigned)doc.size()), BRERR_NONE);
  EXPECT_EQ(v.toJSON(), "{\"a\":\"x\xc3\xa9\",\"n\":\"5\",\"t\":\"true\",\"z\":\"null\",\"l\":[\"p\",{\"q\":\"r\"}],"
                        "\"m\":{}}");
}

TEST(VQValueParse, RefusedTextsLeaveTheOutputAlone) {
  struct Case {
    const char* text;
    brerror_t rc;
  } cases[] = {
      {"{\"a\":\"x\"", BRERR_EOF},
      {"{\"a\" \"x\"}", BRERR_INVAL},
      {"{\"a\":\"x\"} trailing", BRERR_BADSTATE},
      {"{\"a\":\"unterminated", BRERR_TRYAGAIN},
  };
  for (const Case& c : cases) {
    // Starts as a text, so that a partly built map left behind would show. In the "trailing" case
    // a whole object has been read before the error is found, so the output may be set only after
    // the end of the text is checked.
    VQValue v("untouched");
    EXPECT_EQ(VQValue__parseJSON(&v, c.text, (unsigned)strlen(c.text)), c.rc) << c.text;
    EXPECT_EQ(v.asText(), "untouched");
  }
}

}  // namespace
