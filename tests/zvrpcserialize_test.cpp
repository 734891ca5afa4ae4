/*
 * Pins the exact text that the JSON and XML writers produce for maps, lists, strings, serializable
 * objects and argument values. A test builds an object tree by hand, sends it through json() or
 * xml() into a growing memory stream, and compares the collected text with a literal. The
 * lower-level string writers are checked against the stream form, which serves as the reference
 * for the others. Python's JSON parser and xmllint then judge whole documents independently.
 * Objects are reference counted, so each test drops the references it created once the output has
 * been compared.
 */
#include "zvrpcserialize.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "pyoracle.h"
#include "zvtestobj.h"
#include "zvtestserializable.h"
#include "zvtestvalues.h"

namespace {

// A growing memory stream and its text.
struct Out {
  // Starts with the one reference that the destructor drops. Don't copy an Out: each copy would
  // release the same stream again.
  ZVMemStream* s = new ZVMemStream(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED, NULL,
                                   64, NULL);
  ~Out() { s->dnref(); }
  std::string text() {
    void* d = NULL;
    brsize_t n = 0;
    EXPECT_EQ(s->getBuffer(&d, &n), BRERR_NONE);
    // Copies by length, so the result may contain NUL bytes and stays valid after the stream is
    // released.
    return std::string(static_cast<const char*>(d), n);
  }
};

ZVMap* newMap() { return new ZVMap(NULL, 1024, 1024, NULL); }

// The caller keeps its own reference and still has to drop it after this call. A failed ASSERT
// leaves only this helper, not the calling test, which carries on without the child.
void setChild(ZVMap* m, const char* key, IZVObj* obj, zvtype_t type) {
  ASSERT_EQ(m->setAtKey(key, type, obj, 0), BRERR_NONE);
}

// Builds a list of string objects and hands its single reference to the caller. The name becomes
// the list's own name, which the XML writer uses as the tag of each item; NULL leaves the items
// without one. EXPECT is used because ASSERT needs a function returning void.
ZVListIterator* textList(const char* name, std::vector<const char*> items) {
  ZVListIterator* l = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, name);
  for (const char* t : items) {
    ZVStrHeap* s = new ZVStrHeap(t);
    EXPECT_EQ(l->appendChild(static_cast<IZVStr*>(s)), BRERR_NONE);
    // The list keeps the string alive from here on, so the local reference goes.
    s->dnref();
  }
  // Comes after the last append, so that the writers read from the first item.
  EXPECT_EQ(l->reset(), BRERR_NONE);
  return l;
}

std::string json(IZVObj* obj) {
  Out o;
  EXPECT_EQ(ZVRPCServer__serializeJSONIZVObj(o.s, obj, NULL, NULL, NULL, 0), BRERR_NONE);
  return o.text();
}

// Picks the entry point by the arguments. A map without a name goes through the map writer, which
// puts out its entries with no element around them, as in <a>1</a><b>2</b>. Everything else,
// including NULL, goes through the general writer under the given name.
std::string xml(IZVObj* obj, const char* name = NULL) {
  Out o;
  void* m = NULL;
  if (name == NULL && obj && obj->getifc(ZVTYPE_IID_IZVMAP, &m) == BRERR_NONE) {
    EXPECT_EQ(ZVRPCServer__serializeXMLMap(o.s, static_cast<IZVMap*>(m), NULL, 0), BRERR_NONE);
    // getifc handed out a counted reference together with the pointer, so it is released here.
    static_cast<IZVMap*>(m)->dnref();
  } else {
    EXPECT_EQ(ZVRPCServer__serializeXMLIZVObj(o.s, name, obj, NULL, NULL, 0), BRERR_NONE);
  }
  return o.text();
}

// An argument value that yields an object it holds.
class ObjectArgument : public ZVObjBase<IZVRPCArgumentValue> {
 public:
  // Keeps obj as a bare pointer without counting it, so the object must outlive this argument. A
  // NULL obj makes an argument whose value can't be fetched.
  ObjectArgument(IZVObj* obj, zvtype_t type) : m_obj(obj), m_type(type) {}
  brerror_t getRPCArgumentValue(zvtype_t* type, void** value) override {
    if (m_obj == NULL) return BRERR_NOENT;
    *type = m_type;
    // The reference obtained by getifc passes to the caller along with the value.
    return m_obj->getifc(m_type, value);
  }

 protected:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVRPCARGUMENTVALUE ? static_cast<IZVRPCArgumentValue*>(this) : NULL;
  }

 private:
  IZVObj* m_obj;
  zvtype_t m_type;
};

// The key in texts is the row index: texts[0] fills "a" and texts[2] fills "c". The NULL name ends
// the table.
const ZVRPCSerializableField_s kRows[] = {
    {"a", ZVTYPE_STRING}, {"u", ZVTYPE_INT}, {"c", ZVTYPE_STRING}, {NULL, 0}};

}  // namespace

TEST(ZVRPCSerializeJSON, ShapesOfTheValueWriters) {
  ZVMap* ab = newMap();
  // Set in the order b, a to show that the output is ordered by key and not by insertion.
  ASSERT_EQ(ab->setAtKey("b", "2", 0), BRERR_NONE);
  ASSERT_EQ(ab->setAtKey("a", "1", 0), BRERR_NONE);
  EXPECT_EQ(json(static_cast<IZVMap*>(ab)), "{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(xml(static_cast<IZVMap*>(ab)), "<a>1</a><b>2</b>");

  // Lists of plain texts are written bare in XML when nothing names them.
  for (int pass = 0; pass < 2; pass++) {
    // Each pass builds a new tree, so that each writer meets a list nobody has read from yet.
    ZVMap* outer = newMap();
    ZVMap* inner = outer->createChild("m");
    ASSERT_EQ(inner->setAtKey("x", "y", 0), BRERR_NONE);
    setChild(outer, "m", static_cast<IZVMap*>(inner), ZVTYPE_IID_IZVMAP);
    inner->dnref();
    ASSERT_EQ(outer->setAtKey("s", "t", 0), BRERR_NONE);
    IZVIter* pq = plainTextList({"p", "q"});
    setChild(outer, "l", pq, ZVTYPE_IID_IZVITER);
    pq->dnref();
    if (pass == 0) {
      EXPECT_EQ(json(static_cast<IZVMap*>(outer)), "{\"l\":[\"p\",\"q\"],\"m\":{\"x\":\"y\"},\"s\":\"t\"}");
    } else {
      EXPECT_EQ(xml(static_cast<IZVMap*>(outer)), "<l>pq</l><m><x>y</x></m><s>t</s>");
    }
    outer->dnref();
  }

  ZVMap* empty = newMap();
  EXPECT_EQ(json(static_cast<IZVMap*>(empty)), "{}");
  EXPECT_EQ(xml(static_cast<IZVMap*>(empty)), "");
  ZVListIterator* none = textList(NULL, {});
  EXPECT_EQ(json(static_cast<IZVIter*>(none)), "[]");

  Out o;
  // The flag carries the comma state between calls. The first call finds 1 and writes "k": null
  // without a comma; the second finds it cleared and puts a comma before its null.
  int first = 1;
  EXPECT_EQ(ZVRPCServer__serializeJSONIZVObj(o.s, NULL, "k", &first, NULL, 0), BRERR_NONE);
  EXPECT_EQ(ZVRPCServer__serializeJSONIZVObj(o.s, NULL, NULL, &first, NULL, 0), BRERR_NONE);
  EXPECT_EQ(o.text(), "\"k\": null,null");
  EXPECT_EQ(xml(NULL, "k"), "<k/>");

  bool gone = false;
  // An object offering no interface the writers can use still yields a marker text and BRERR_NONE,
  // so the surrounding document stays well formed.
  TestObj* opaque = new TestObj(&gone);
  EXPECT_EQ(json(opaque), "\"___OPAQUE___\"");
  EXPECT_EQ(xml(opaque, "o"), "<o>___OPAQUE___</o>");
  opaque->dnref();

  ab->dnref();
  empty->dnref();
  none->dnref();
}

TEST(ZVRPCSerializeJSON, StringEscapes) {
  Out o;
  ASSERT_EQ(ZVRPCServer__serializeJSONString(o.s, "a\"b\n\t\\\r\x01\x7f\xc3\xa9", -1), BRERR_NONE);
  EXPECT_EQ(o.text(), "\"a\\\"b\\n\\u0009\\\\\\r\\u0001\x7f\xc3\xa9\"");
  Out n;
  // A NULL text becomes a bare null without quotes, and a length of 3 cuts "abcdef" to "abc". No
  // separator is added between calls.
  ASSERT_EQ(ZVRPCServer__serializeJSONString(n.s, NULL, -1), BRERR_NONE);
  ASSERT_EQ(ZVRPCServer__serializeJSONString(n.s, "abcdef", 3), BRERR_NONE);
  EXPECT_EQ(n.text(), "null\"abc\"");
  // The text form writes exactly what the stream form writes.
  std::string appended = "x";
  ASSERT_EQ(ZVRPCServer__appendJSONString(&appended, "a\"b\n\t\\\r\x01\x7f\xc3\xa9", -1), BRERR_NONE);
  ASSERT_EQ(ZVRPCServer__appendJSONString(&appended, NULL, -1), BRERR_NONE);
  ASSERT_EQ(ZVRPCServer__appendJSONString(&appended, "abcdef", 3), BRERR_NONE);
  EXPECT_EQ(appended, "x" + o.text() + n.text());
}

// Derives the expected answer from the stream form: a text is plain when the output is just that
// text between two quotes.
static bool plainExpected(const std::string& text) {
  Out o;
  EXPECT_EQ(ZVRPCServer__serializeJSONString(o.s, text.data(), (int)text.size()), BRERR_NONE);
  return o.text() == "\"" + text + "\"";
}

// The writer into a caller's buffer writes what the stream form writes, no
// more than the room it asks for (the buffer is exactly that big, so the
// address checker sees any byte past it), and says its size beforehand.
TEST(ZVRPCSerializeJSON, BufferWriterMatchesStreamForm) {
  std::string every;
  // Starts with the NUL byte, so the length-based functions see 256 bytes while the NUL-terminated
  // check further down sees an empty text.
  for (int c = 0; c < 256; c++) every += (char)c;
  const std::string cases[] = {"", "plain words", std::string(3, '\0'), "a\"b\n\t\\\r\x01\x7f\xc3\xa9",
                               std::string(40, '\x1f'), every, std::string(1000, 'x') + "\"" + std::string(7, 'y'),
                               "back\\slash", "tab\tend", "caf\xc3\xa9 \x7f"};
  for (const std::string& text : cases) {
    Out o;
    ASSERT_EQ(ZVRPCServer__serializeJSONString(o.s, text.data(), (int)text.size()), BRERR_NONE);
    std::vector<char> room(ZVRPC_JSON_STRING_ROOM(text.size()));
    const size_t n = ZVRPCServer__writeJSONString(room.data(), text.data(), text.size());
    EXPECT_EQ(std::string(room.data(), n), o.text()) << text.size();
    EXPECT_EQ(ZVRPCServer__JSONStringSize(text.data(), text.size()), n) << text.size();
    // Up to the first NUL: plain exactly when the stream form adds nothing
    // but the quotes.
    const std::string upToNul = text.c_str();
    // Seeded with the wrong answer, so the comparison fails if the function leaves the flag
    // untouched.
    bool plain = !plainExpected(upToNul);
    EXPECT_EQ(ZVRPCServer__JSONPlainLength(text.c_str(), &plain), upToNul.size());
    EXPECT_EQ(plain, plainExpected(upToNul)) << upToNul;
  }
}

// The text writer appends after what the text held, grows from no room at
// all, and leaves exactly what it wrote once it ends.
TEST(ZVRPCSerializeJSON, TextWriterAppendsWhatItWrote) {
  // The hints cover no room, too little room and more than enough; the output of over 6000
  // characters must be the same for all three.
  for (size_t expect : {(size_t)0, (size_t)3, (size_t)100000}) {
    std::string out = "head";
    {
      // The inner block matters: out holds the final text only after the writer's destructor has
      // run.
      ZVJSONTextWriter w(&out, expect);
      w.put('{');
      // The last argument says whether this is the first member; with false the writer puts the
      // comma in front. Names written with text() get neither comma nor colon, hence the put()
      // calls below.
      w.plainName("n", 1, true);
      // The smallest value is the edge case for number writing, because its magnitude doesn't fit
      // in a signed 64-bit integer.
      w.number(INT64_MIN);
      w.plainName("f", 1, false);
      w.flag(false);
      w.put(',');
      w.text("k\"\x01", 3);
      w.put(':');
      w.text(std::string(3000, '\n').data(), 3000);
      w.put('}');
    }
    std::string lines;
    for (int i = 0; i < 3000; i++) lines += "\\n";
    EXPECT_EQ(out, "head{\"n\":-9223372036854775808,\"f\":false,\"k\\\"\\u0001\":\"" + lines + "\"}")
        << expect;
  }
}

TEST(ZVRPCSerializeJSON, StrictParserAcceptsEveryByte) {
  std::string raw, utf8;
  // Begins at 1 because the map takes NUL-terminated text.
  for (int c = 1; c < 256; c++) {
    raw += (char)c;
    if (c < 0x80) {
      utf8 += (char)c;
    } else {
      // Two bytes are enough for 0x80 to 0xff. For example 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 |
      // 0x29 = 0xa9.
      utf8 += (char)(0xC0 | (c >> 6));
      utf8 += (char)(0x80 | (c & 0x3F));
    }
  }
  ZVMap* r = newMap();
  ASSERT_EQ(r->setAtKey("raw", raw.c_str(), 0), BRERR_NONE);
  ZVMap* u = newMap();
  ASSERT_EQ(u->setAtKey("utf8", utf8.c_str(), 0), BRERR_NONE);
  ASSERT_EQ(u->setAtKey("k\"ey\x01", "v", 0), BRERR_NONE);
  TempFile rawDoc(json(static_cast<IZVMap*>(r)));
  TempFile utfDoc(json(static_cast<IZVMap*>(u)));
  r->dnref();
  u->dnref();
  ASSERT_TRUE(rawDoc.ok() && utfDoc.ok());
  // Bytes above 0x7f pass unchanged, so the raw document is read as Latin-1
  // (one character per byte); the UTF-8 one as JSON bytes.
  std::string got = run_python(
      "import json\n"
      "want = ''.join(chr(c) for c in range(1, 256))\n"
      "v = json.loads(open('" + rawDoc.path() + "', 'rb').read().decode('latin-1'), strict=True)\n"
      "assert v == {'raw': want}, v\n"
      "u = json.loads(open('" + utfDoc.path() + "', 'rb').read(), strict=True)\n"
      "assert u == {'utf8': want, 'k\"ey\\x01': 'v'}, u\n"
      "print('OK')\n");
  // In strict mode Python refuses raw control characters inside strings, so reaching OK also
  // proves that the bytes below 0x20 were escaped.
  EXPECT_EQ(got, "OK\n");
}

TEST(ZVRPCSerializeJSON, SerializableObjectsAndArgumentValues) {
  TestSerializable* obj = new TestSerializable("task", kRows);
  obj->texts[0] = "1";
  obj->texts[2] = "3";
  EXPECT_EQ(json(obj), "{\"a\":\"1\",\"u\":\"___UNSUPPORTED_TYPE___\",\"c\":\"3\"}");
  // Without its text the string row still gets an element with its type attribute, only empty.
  obj->texts.erase(2);
  EXPECT_EQ(xml(obj, "t"), "<t><a xsi:type=\"xsd:string\">1</a><u>___UNSUPPORTED_TYPE___</u>"
                           "<c xsi:type=\"xsd:string\"></c></t>");

  // Inside a list without names the object is named by its kind, and its
  // path shows the list above it.
  ZVListIterator* list = new ZVListIterator(NULL, ZVTYPE_IID_IZVOBJ, ZVLISTITER_OWNLIST, NULL);
  ASSERT_EQ(list->appendChild(obj), BRERR_NONE);
  ASSERT_EQ(list->reset(), BRERR_NONE);
  ZVMap* holder = newMap();
  setChild(holder, "tasks", static_cast<IZVIter*>(list), ZVTYPE_IID_IZVITER);
  EXPECT_EQ(xml(static_cast<IZVMap*>(holder)),
            "<tasks><task><a xsi:type=\"xsd:string\">1</a><u>___UNSUPPORTED_TYPE___</u>"
            "<c xsi:type=\"xsd:string\"></c></task></tasks>");
  EXPECT_EQ(obj->lastPathDepth, 3);

  // An argument value that yields an object writes it right after the colon.
  ZVMap* inner = newMap();
  ASSERT_EQ(inner->setAtKey("x", "1", 0), BRERR_NONE);
  ObjectArgument* av = new ObjectArgument(static_cast<IZVMap*>(inner), ZVTYPE_IID_IZVMAP);
  ZVMap* top = newMap();
  setChild(top, "arg", static_cast<IZVRPCArgumentValue*>(av), ZVTYPE_IID_IZVRPCARGUMENTVALUE);
  ASSERT_EQ(top->setAtKey("b", "2", 0), BRERR_NONE);
  EXPECT_EQ(json(static_cast<IZVMap*>(top)), "{\"arg\":{\"x\":\"1\"},\"b\":\"2\"}");
  // In XML the object behind an argument value has no name of its own.
  EXPECT_EQ(xml(static_cast<IZVMap*>(top)), "<arg><item><x>1</x></item></arg><b>2</b>");
  // With no object behind it, getRPCArgumentValue returns BRERR_NOENT. The writers turn that into
  // a marker text and still report BRERR_NONE, as json() and xml() expect.
  ObjectArgument* failing = new ObjectArgument(NULL, 0);
  EXPECT_EQ(json(static_cast<IZVRPCArgumentValue*>(failing)), "\"___AVERROR___\"");
  EXPECT_EQ(xml(static_cast<IZVRPCArgumentValue*>(failing), "f"), "<f>___AVERROR___</f>");
  ZVStrHeap* str = new ZVStrHeap("a<b");
  EXPECT_EQ(json(static_cast<IZVStr*>(str)), "\"a<b\"");
  // A string object answers as an argument value first, so it is wrapped.
  EXPECT_EQ(xml(static_cast<IZVStr*>(str)), "<item>a&lt;b</item>");

  failing->dnref();
  str->dnref();
  top->dnref();
  // Released before inner, because the argument points at inner without holding a reference.
  av->dnref();
  inner->dnref();
  holder->dnref();
  list->dnref();
  obj->dnref();
}

TEST(ZVRPCSerializeXML, TagsAndNamedLists) {
  Out o;
  LogCapture log;
  // The space in the name becomes an underscore in both tags, so they still match, and only the
  // opening tag carries the type.
  EXPECT_EQ(ZVRPCServer__serializeXMLTag(o.s, "a b", XML_TAG_OPEN, ZVTYPE_STRING), BRERR_NONE);
  EXPECT_EQ(ZVRPCServer__serializeXMLTag(o.s, "a b", XML_TAG_CLOSE, ZVTYPE_STRING), BRERR_NONE);
  EXPECT_EQ(ZVRPCServer__serializeXMLTag(o.s, NULL, XML_TAG_EMPTY, 0), BRERR_NONE);
  EXPECT_EQ(ZVRPCServer__serializeXMLPrimitive(o.s, "p", ZVTYPE_STRING, "x&y"), BRERR_NONE);
  // Unlike a tag without a name, which falls back to item, a primitive without one writes just its
  // escaped text.
  EXPECT_EQ(ZVRPCServer__serializeXMLPrimitive(o.s, NULL, ZVTYPE_STRING, "'"), BRERR_NONE);
  EXPECT_EQ(o.text(), "<a_b xsi:type=\"xsd:string\"></a_b><item/><p>x&amp;y</p>&#x27;");
  EXPECT_TRUE(log.contains("XML TAG WITHOUT NAME -- USING 'item'\n"));

  // The list's own name wraps each item separately, with no element around the whole list.
  ZVListIterator* named = textList("file", {"f1", "f2"});
  Out l;
  EXPECT_EQ(ZVRPCServer__serializeXMLIter(l.s, named, NULL, NULL, 0), BRERR_NONE);
  EXPECT_EQ(l.text(), "<file>f1</file><file>f2</file>");
  named->dnref();
}

TEST(ZVRPCSerializeXML, XmllintAcceptsTheOutput) {
  std::string text;
  // XML 1.0 permits only tab, newline and carriage return below 0x20, so xmllint would reject the
  // document if the other control characters were copied through.
  for (int c = 1; c < 0x80; c++) text += (char)c;
  // Adds one UTF-8 sequence each of two, three and four bytes.
  text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  ZVMap* m = newMap();
  ASSERT_EQ(m->setAtKey("text", text.c_str(), 0), BRERR_NONE);
  ZVListIterator* l = textList("entry", {"<a>", "&b;", "\"q\""});
  setChild(m, "list", static_cast<IZVIter*>(l), ZVTYPE_IID_IZVITER);
  TestSerializable* obj = new TestSerializable("task", kRows);
  obj->texts[0] = text;
  setChild(m, "task", obj, ZVTYPE_IID_IZVRPCSERIALIZABLE);
  const std::string body = xml(static_cast<IZVMap*>(m));
  // The body has several top-level elements and uses the xsi prefix without declaring it; the
  // wrapper supplies both the single root and the declaration.
  TempFile f("<r xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + body + "</r>");
  int status = -1;
  std::string out = run_command("xmllint --noout " + f.path() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << "\n" << body;
  EXPECT_EQ(out, "");
  l->dnref();
  obj->dnref();
  m->dnref();
}

TEST(ZVRPCSerializeJSON, StreamFailureStopsTheWriting) {
  char small[8];
  // Has no grow flag, so the stream is limited to these 8 bytes. The value alone takes 19, so both
  // formats must run out of room and pass BRERR_NOSPACE up to the caller.
  ZVMemStream* s = new ZVMemStream(ZVSTREAM_WRITE, small, sizeof small, NULL);
  ZVMap* m = newMap();
  ASSERT_EQ(m->setAtKey("key", "a long enough value", 0), BRERR_NONE);
  EXPECT_EQ(ZVRPCServer__serializeJSONMap(s, m, NULL, 0), BRERR_NOSPACE);
  // A second stream starts again at the front of the same buffer, so the XML writer meets its own
  // shortage and not one left by the JSON run.
  ZVMemStream* s2 = new ZVMemStream(ZVSTREAM_WRITE, small, sizeof small, NULL);
  EXPECT_EQ(ZVRPCServer__serializeXMLMap(s2, m, NULL, 0), BRERR_NOSPACE);
  s->dnref();
  s2->dnref();
  m->dnref();
}
