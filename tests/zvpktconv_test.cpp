/*
 * Checks the conversion between maps, lists, serializable objects and argument lists and the
 * packet message that carries them. Most tests build a value, convert it to a message, compare the
 * serialized bytes in hex, then parse those bytes into a fresh map and compare its dump. In a map
 * message field 0 holds the text "map", keys sit at odd ids and their values at the following even
 * ids; a list message holds "iter" and its elements from field 1 up. Objects are reference
 * counted, so the tests drop the references they hold as they finish. The last test exchanges
 * messages with a Python codec.
 */
#include "zvpktconv.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "pyoracle.h"
#include "zvtestserializable.h"
#include "zvtestvalues.h"
#include "zvtreedump.h"

namespace {

std::string wireOf(ZVPKTMessage* m) {
  // The first call, with no buffer, only measures; the second fills a string of exactly that size.
  std::string out((size_t)m->serializeBuffer(NULL, 0), '\0');
  m->serializeBuffer(&out[0], (int)out.size());
  return out;
}

std::string wireOfMap(IZVMap* map) {
  ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void; after a
  // failed conversion the bytes written so far are still returned.
  EXPECT_EQ(ZVPKTConv__mapToMessage(map, m), BRERR_NONE);
  std::string w = wireOf(m);
  m->dnref();
  return w;
}

// Reads wire as a map message; the dump, or the error as text.
std::string readBack(const std::string& wire, brerror_t* rc = NULL) {
  ZVPKTMessage* m = ZVPKTMessage::createFromBuffer(wire.data(), (int)wire.size(), 0);
  ZVMap* map = new ZVMap(NULL, 1024, 1024, NULL);
  brerror_t r = ZVPKTConv__messageToZVMap(m, map);
  if (rc) *rc = r;
  std::string out = r == BRERR_NONE ? mapDump(map) : "error " + std::to_string(r);
  map->dnref();
  m->dnref();
  return out;
}

}  // namespace

TEST(ZVPKTConv, MapByteVectors) {
  ZVMap* ab = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(ab->setAtKey("b", "2", 0), BRERR_NONE);
  ASSERT_EQ(ab->setAtKey("a", "1", 0), BRERR_NONE);
  const std::string w = wireOfMap(ab);
  // A wire key is id * 8 + type, with type 4 for a string: 0C is 1 * 8 + 4, so field 1, and 14 is
  // field 2. Although "b" was set first, "a" is written first.
  EXPECT_EQ(hexBytes(w), "04 03 6D 61 70 0C 01 61 14 01 31 1C 01 62 24 01 32");
  EXPECT_EQ(readBack(w), "{\"a\":\"1\",\"b\":\"2\"}");

  ZVMap* empty = new ZVMap(NULL, 1024, 1024, NULL);
  EXPECT_EQ(hexBytes(wireOfMap(empty)), "04 03 6D 61 70");
  EXPECT_EQ(readBack(wireOfMap(empty)), "{}");

  ZVMap* outer = new ZVMap(NULL, 1024, 1024, NULL);
  ZVMap* inner = outer->createChild("m");
  ASSERT_EQ(inner->setAtKey("x", "y", 0), BRERR_NONE);
  // The value travels as an untyped pointer next to its type id, so it has to be cast to the very
  // interface the id names. The map keeps its own reference, which is why inner can be released
  // right after.
  ASSERT_EQ(outer->setAtKey("m", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(inner), 0), BRERR_NONE);
  inner->dnref();
  const std::string nested = wireOfMap(outer);
  // 15 is field 2 with type 5, a nested message, and 0B is its length: the 11 bytes of a complete
  // map message with its own "map" in field 0.
  EXPECT_EQ(hexBytes(nested), "04 03 6D 61 70 0C 01 6D 15 0B 04 03 6D 61 70 0C 01 78 14 01 79");
  EXPECT_EQ(readBack(nested), "{\"m\":{\"x\":\"y\"}}");

  IZVIter* pq = plainTextList({"p", "q"});
  ZVPKTMessage* lm = ZVPKTMessage::createEmpty(NULL);
  ASSERT_EQ(ZVPKTConv__iterToMessage(pq, lm), BRERR_NONE);
  // List elements take consecutive ids, with no keys between them: "p" is field 1 (0C) and "q"
  // field 2 (14).
  EXPECT_EQ(hexBytes(wireOf(lm)), "04 04 69 74 65 72 0C 01 70 14 01 71");
  lm->dnref();
  pq->dnref();

  IZVIter* pq2 = plainTextList({"p", "q"});
  ZVMap* withList = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(withList->setAtKey("l", ZVTYPE_IID_IZVITER, pq2, 0), BRERR_NONE);
  pq2->dnref();
  // A list of plain texts is written but reads back empty. Elements that are map messages do come
  // back, as the last case of ReadingRules shows.
  EXPECT_EQ(readBack(wireOfMap(withList)), "{\"l\":[]}");

  ab->dnref();
  empty->dnref();
  outer->dnref();
  withList->dnref();
}

TEST(ZVPKTConv, NumbersAndNullsAreRefusedOnTheWayBack) {
  LogCapture log;
  ZVMap* n = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(n->setAtKey("n", ZVTYPE_INT, (void*)(intptr_t)5, 0), BRERR_NONE);
  const std::string w = wireOfMap(n);
  // 11 is field 2 as a signed integer and 0A is 5 in zigzag form (5 * 2 = 10). Writing accepts the
  // number, but reading finds no usable value in field 2 and fails the whole map.
  EXPECT_EQ(hexBytes(w), "04 03 6D 61 70 0C 01 6E 11 0A");
  brerror_t rc;
  readBack(w, &rc);
  EXPECT_EQ(rc, BRERR_INVAL);
  EXPECT_TRUE(log.contains("Parsing map out of message, no entry specified for field: 2 key: n!!!\n"));

  ZVMap* z = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(z->setAtKey("z", ZVTYPE_NULL, NULL, 0), BRERR_NONE);
  // A null leaves its key in field 1 with no field 2 behind it, so writing succeeds and reading
  // back is refused.
  EXPECT_EQ(hexBytes(wireOfMap(z)), "04 03 6D 61 70 0C 01 7A");
  readBack(wireOfMap(z), &rc);
  EXPECT_EQ(rc, BRERR_INVAL);
  n->dnref();
  z->dnref();
}

TEST(ZVPKTConv, ReadingRules) {
  // Each wire is spelled out by hand to reach inputs the writer would not produce. A missing key
  // ends the map without error, whereas a wrong field 0 or an empty key fails it. A nested message
  // of unknown kind, here one whose field 0 is "x", only loses its own entry.
  struct Case {
    const char* name;
    const char* wire;
    const char* want;
  } cases[] = {
      {"keys stop at the first missing one", "04 03 6D 61 70 1C 01 62 24 01 32", "{}"},
      {"field 0 missing", "0C 01 61 14 01 31", "error -6"},
      {"field 0 longer than map", "04 04 6D 61 70 73", "error -6"},
      {"key that is empty", "04 03 6D 61 70 0C 00 14 01 31", "error -6"},
      {"key that is empty as a text", "04 03 6D 61 70 0C 01 00 14 01 31", "error -6"},
      {"empty text value", "04 03 6D 61 70 0C 01 61 14 00", "{\"a\":\"\"}"},
      {"repeated key keeps the later", "04 03 6D 61 70 0C 01 61 14 01 31 1C 01 61 24 01 32", "{\"a\":\"2\"}"},
      {"nested message that is neither map nor list", "04 03 6D 61 70 0C 01 61 15 03 04 01 78", "{}"},
      {"list of maps", "04 03 6D 61 70 0C 01 6C 15 0D 04 04 69 74 65 72 0D 05 04 03 6D 61 70", "{\"l\":[{}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(readBack(unhexBytes(c.wire)), c.want) << c.name;
}

TEST(ZVPKTConv, SerializableObjectRows) {
  // The row number is also the index into texts and objects below, and a row with a NULL name ends
  // the table. Row 1 is given no text on purpose.
  static const ZVRPCSerializableField_s kRows[] = {
      {"name", ZVTYPE_STRING}, {"empty", ZVTYPE_STRING}, {"uris", ZVTYPE_IID_IZVITER},
      {"count", ZVTYPE_INT},   {"state", ZVTYPE_STRING}, {NULL, 0}};
  TestSerializable* task = new TestSerializable("task", kRows);
  task->texts[0] = "n1";
  task->texts[4] = "done";
  IZVIter* uris = plainTextList({"u1"});
  task->objects[2] = uris;
  ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
  ASSERT_EQ(ZVPKTConv__rpcToMessage(task, m), BRERR_NONE);
  char* p = NULL;
  std::vector<std::string> keys;
  // Keys are at 1, 3, 5 and so on, and the loop stops at the first id without a string. The unset
  // row "empty" uses up no ids, so "uris" follows at field 3 with its value at field 4.
  for (uint32_t k = 1; m->getFieldString(k, &p) > 0; k += 2) keys.push_back(std::string(p, (size_t)m->getFieldString(k, &p)));
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "uris", "count", "state"}));
  EXPECT_EQ(m->getFieldStringN(2, NULL, 0), 2);
  EXPECT_EQ(m->getField(4)->type, ZVPKT_TYPE_MSG);
  char buf[32];
  m->getFieldStringN(6, buf, sizeof buf);
  // An integer row is not refused: its value is replaced by this marker text, which a reader then
  // sees as an ordinary string.
  EXPECT_STREQ(buf, "___UNSUPPORTED_TYPE___");
  m->getFieldStringN(8, buf, sizeof buf);
  EXPECT_STREQ(buf, "done");
  EXPECT_EQ(task->lastPathDepth, 1);
  m->dnref();

  // Inside a map the object's path has the map above it; as a map value it
  // reads back as a map.
  ZVMap* holder = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(holder->setAtKey("t", ZVTYPE_IID_IZVRPCSERIALIZABLE, static_cast<IZVRPCSerializable*>(task), 0), BRERR_NONE);
  const std::string w = wireOfMap(holder);
  EXPECT_EQ(task->lastPathDepth, 2);
  // The marker for "count" survives the round trip, while "uris" comes back empty because its only
  // element is a plain text.
  EXPECT_EQ(readBack(w), "{\"t\":{\"count\":\"___UNSUPPORTED_TYPE___\",\"name\":\"n1\",\"state\":\"done\",\"uris\":[]}}");
  holder->dnref();
  task->dnref();
  // Released after task, whose objects entry still points at this list.
  uris->dnref();
}

TEST(ZVPKTConv, ArgumentListsAndObjects) {
  ZVMap* extra = new ZVMap(NULL, 1024, 1024, NULL);
  ASSERT_EQ(extra->setAtKey("k", "v", 0), BRERR_NONE);
  // The four entries cover a text, an argument with neither value nor type, a type that is not
  // carried, and a nested map. The second becomes an empty text; the third is dropped with its
  // key, and the call still succeeds.
  ZVSoapArg_s args[] = {{"valtoken", (void*)"T", ZVTYPE_STRING},
                        {"path", NULL, 0},
                        {"skip", (void*)"x", ZVTYPE_INT},
                        {"opts", static_cast<IZVMap*>(extra), ZVTYPE_IID_IZVMAP}};
  ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
  ASSERT_EQ(ZVPKTConv__soapArgsToMessage(args, 4, m), BRERR_NONE);
  EXPECT_EQ(readBack(wireOf(m)), "{\"opts\":{\"k\":\"v\"},\"path\":\"\",\"valtoken\":\"T\"}");
  m->dnref();

  struct V {
    // A va_list can only be made inside a variadic function, hence this wrapper; dummy is there
    // because va_start needs a named parameter.
    static std::string of(int dummy, ...) {
      va_list ap;
      va_start(ap, dummy);
      ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
      EXPECT_EQ(ZVPKTConv__valistToMessage(ap, m), BRERR_NONE);
      va_end(ap);
      std::string w = wireOf(m);
      m->dnref();
      return w;
    }
  };
  // Pairs are read until a NULL key. The first NULL is the value of "b" and is written as an empty
  // string (24 00); the second ends the list. The casts make sure a full pointer is passed, which
  // a bare NULL in variadic arguments does not guarantee.
  EXPECT_EQ(hexBytes(V::of(0, "a", "1", "b", (const char*)NULL, (const char*)NULL)),
            "04 03 6D 61 70 0C 01 61 14 01 31 1C 01 62 24 00");

  // An object as field 0: the map it answers.
  ZVPKTMessage* o = ZVPKTMessage::createEmpty(NULL);
  EXPECT_EQ(ZVPKTConv__objToMessage(static_cast<IZVMap*>(extra), o), BRERR_NONE);
  zvtype_t t = 0;
  void* v = NULL;
  // Both the nested message and the object made from it below come with a reference that the test
  // must drop.
  ZVPKTMessage* inner = o->getFieldMessage(0);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(ZVPKTConv__messageToObj(inner, &t, &v), BRERR_NONE);
  EXPECT_EQ(t, ZVTYPE_IID_IZVMAP);
  // The type id checked just above is what makes this cast from an untyped pointer valid.
  EXPECT_EQ(mapDump(static_cast<IZVMap*>(v)), "{\"k\":\"v\"}");
  static_cast<IZVMap*>(v)->dnref();
  inner->dnref();
  o->dnref();

  // A string object as an argument value gives its text; other plain types nothing.
  ZVStrHeap* s = new ZVStrHeap("txt");
  ZVPKTMessage* a = ZVPKTMessage::createEmpty(NULL);
  EXPECT_EQ(ZVPKTConv__toMessageInt(ZVTYPE_IID_IZVRPCARGUMENTVALUE, static_cast<IZVRPCArgumentValue*>(s), a, 1, NULL),
            BRERR_NONE);
  EXPECT_EQ(ZVPKTConv__toMessageInt(ZVTYPE_NULL, NULL, a, 2, NULL), BRERR_UNSUPPORTED);
  // Only field 1 is present: the refused null left nothing behind in the message.
  EXPECT_EQ(hexBytes(wireOf(a)), "0C 03 74 78 74");
  a->dnref();
  s->dnref();
  extra->dnref();
}

TEST(ZVPKTConv, PythonPeerAgreesBothWays) {
  ZVMap* map = new ZVMap(NULL, 4096, 4096, NULL);
  ASSERT_EQ(map->setAtKey("name", "caf\xc3\xa9", 0), BRERR_NONE);
  ASSERT_EQ(map->setAtKey("valtoken", "abc", 0), BRERR_NONE);
  ZVMap* sub = map->createChild("sub");
  ASSERT_EQ(sub->setAtKey("x", "1", 0), BRERR_NONE);
  ASSERT_EQ(map->setAtKey("sub", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(sub), 0), BRERR_NONE);
  sub->dnref();
  const std::string w = wireOfMap(map);
  map->dnref();

  // The peer builds its message from its own field encoder.
  std::string script =
      pktmPeerPrelude() + "print(pktm.decode_map(bytes.fromhex('" + hexBytes(w) + "'.replace(' ', ''))))\n"
      "f = pktm.map_to_fields([('count', '2'), ('user', [('name', 'a')])])\n"
      "f.append((5, pktm.STR, b'files'))\n"
      "f.append((6, pktm.MSG, pktm.list_to_fields([[('id', '1')], [('id', '2')]])))\n"
      "print(pktm.encode_fields(f).hex())\n";
  // The script prints two lines: its decoding of our bytes, then the hex of its own message. There
  // the two pairs fill fields 1 to 4, so the appended key and list go to 5 and 6 to continue the
  // numbering.
  std::string out = run_python(script);
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  // The peer lists pairs in the order they arrive, so this also checks the key order on the wire,
  // and that the two UTF-8 bytes of é pass through unchanged.
  EXPECT_EQ(out.substr(0, nl), "[('name', 'café'), ('sub', [('x', '1')]), ('valtoken', 'abc')]");
  const std::string peer = unhexBytes(out.substr(nl + 1));
  EXPECT_EQ(readBack(peer), "{\"count\":\"2\",\"files\":[{\"id\":\"1\"},{\"id\":\"2\"}],\"user\":{\"name\":\"a\"}}");
}
