/*
 * Checks four conversions at the FUSE boundary: node records to struct stat, names between kernel
 * and service form, directory entries packed into a caller's buffer, and the root folder's
 * extended attribute. The stat and name checks compare results with tables of expected values. The
 * two packed byte layouts go as hex to a Python script that decodes them with its own struct
 * formats, so an encoding mistake cannot be hidden by a matching one in C++ decoding code.
 */
#include "zvfuse.h"

#include "cmdoracle.h"
#include "pyoracle.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A node answering fixed values; only what the attribute mapping reads.
class FakeNode final : public ZVObjBase<IQXFSNode> {
 public:
  uint64_t id = 42;
  qxfs_nodetype_t type = QXFS_NODETYPE_FILE;
  int64_t size = 0;
  // Milliseconds: 1500 must come out as 1 second and 500000000 nanoseconds, which shows that the
  // remainder is kept.
  int64_t mtime = 1500;
  const char* perms = NULL;

  uint64_t getNodeID() override { return id; }
  uint64_t getParentNodeID() override { return 1; }
  qxfs_nodetype_t getNodeType() override { return type; }
  const char* getName() override { return "n"; }
  const char* getMimeType() override { return NULL; }
  int64_t getSize() override { return size; }
  int64_t getCreationTime() override { return 0; }
  int64_t getModifiedTime() override { return mtime; }
  brerror_t setFileSize(int64_t) override { return BRERR_NOTIMPL; }
  brerror_t setMimeType(const char*) override { return BRERR_NOTIMPL; }
  brerror_t setCreationTime(int64_t) override { return BRERR_NOTIMPL; }
  brerror_t setModifiedTime(int64_t) override { return BRERR_NOTIMPL; }
  // The answer is the fake's own pointer, not a copy, so perms must outlive its use. A null perms
  // reads as a missing attribute, the case in which the mapping has to fall back to a writable
  // mode.
  brerror_t getAttribute(const char* name, zvtype_t* type, void** value) override {
    if (strcmp(name, "perms") != 0 || perms == NULL || *type != ZVTYPE_STRING) return BRERR_NOENT;
    *value = (void*)perms;
    return BRERR_NONE;
  }
  brerror_t setAttribute(const char*, zvtype_t, void*) override { return BRERR_NOTIMPL; }
  IZVMap* getAttributesAsMap() override { return NULL; }

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
};

}  // namespace

TEST(ZVFUSEAttributes, ModesLinksBlocksTimesAndOwners) {
  struct Case {
    qxfs_nodetype_t type;
    int64_t size;
    const char* perms;
    unsigned mode;
    unsigned nlink;
    // The expected counts fit (size + 4095) / 512 rounded down: size 0 gives 7, 1 gives 8 and 4096
    // gives 15. Folders count as 4096 bytes, hence 15.
    long long blocks;
  } cases[] = {
      {QXFS_NODETYPE_FILE, 0, NULL, 0100664, 1, 7},     {QXFS_NODETYPE_FILE, 1, "1", 0100664, 1, 8},
      {QXFS_NODETYPE_FILE, 4096, NULL, 0100664, 1, 15}, {QXFS_NODETYPE_DIR, 0, NULL, 040775, 1, 15},
      {QXFS_NODETYPE_DIR, 0, "0", 040555, 1, 15},       {QXFS_NODETYPE_FILE, 10, "0rw", 0100444, 1, 8},
  };
  for (const Case& c : cases) {
    FakeNode* n = new FakeNode();
    n->type = c.type;
    n->size = c.size;
    n->perms = c.perms;
    struct stat st;
    // Filling with a nonzero pattern exposes a field the mapping forgets to set; st_rdev, for
    // example, would not read as 0.
    memset(&st, 0x5a, sizeof st);
    ZVFUSE__mapOutAttributes(&st, n);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_nlink, c.nlink);
    EXPECT_EQ(st.st_blocks, c.blocks);
    EXPECT_EQ(st.st_ino, 42u);
    // A folder shows one block whatever its record says.
    EXPECT_EQ(st.st_size, c.type == QXFS_NODETYPE_FILE ? c.size : 4096);
    // Read-only entries too belong to the mounting user: only their write
    // bits say they are read-only.
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    // The three times all follow the modified time; the fake's creation time of 0 must not show up
    // in st_ctim.
    for (const struct timespec* ts : {&st.st_atim, &st.st_mtim, &st.st_ctim}) {
      EXPECT_EQ(ts->tv_sec, 1);
      EXPECT_EQ(ts->tv_nsec, 500000000);
    }
    EXPECT_EQ(st.st_rdev, 0u);
    n->dnref();
  }
}

TEST(ZVFUSENames, KernelAndServiceFormsRoundTrip) {
  struct Case {
    std::string kernel;   // what the kernel gives and lists
    std::string service;  // what the service keeps
  } cases[] = {
      {"plain", "plain"},
      {"a\rb", "axqx_0x0db"},
      {"Icon\r", "Iconxqx_0x0d"},
      {"axqx_0x2fb", "a/b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"Makefile", "Makefile"},
      {"a,b", "a,b"},
      {std::string(255, 'n'), std::string(255, 'n')},
  };
  char out[ZVFUSE_NAME_SIZE];
  for (const Case& c : cases) {
    // Success is answered with the caller's own buffer. Both directions share it, so the text is
    // compared before the second call overwrites it.
    ASSERT_EQ(ZVFUSE__fixAppleName(c.kernel.c_str(), out), out);
    EXPECT_EQ(std::string(out), c.service);
    ASSERT_EQ(ZVFUSE__unfixAppleName(c.service.c_str(), out), out);
    EXPECT_EQ(std::string(out), c.kernel);
  }
  // The decomposed form reaches the service composed, and lists composed.
  ASSERT_NE(ZVFUSE__fixAppleName("cafe\xcc\x81", out), nullptr);
  EXPECT_EQ(std::string(out), "caf\xc3\xa9");
}

TEST(ZVFUSENames, RefusalsAndUnlistableNames) {
  char out[ZVFUSE_NAME_SIZE];
  EXPECT_EQ(ZVFUSE__fixAppleName("bad\xff", out), nullptr);
  EXPECT_STREQ(out, "");
  // The conversion only answers null; the errno comes from passing the same name to this second
  // call.
  EXPECT_EQ(ZVFUSE__nameError("bad\xff"), EILSEQ);
  const std::string huge(3000, 'x');
  EXPECT_EQ(ZVFUSE__fixAppleName(huge.c_str(), out), nullptr);
  EXPECT_EQ(ZVFUSE__nameError(huge.c_str()), ENAMETOOLONG);
  for (const char* n : {"", ".", ".."}) EXPECT_EQ(ZVFUSE__unfixAppleName(n, out), nullptr) << n;
  // Markers that grow a name are cut at the buffer's end, never past it.
  std::string many;
  // A slash becomes the eight bytes "xqx_0x2f", so 400 of them would need 3200 bytes.
  for (int i = 0; i < 400; i++) many += "/";
  ASSERT_NE(ZVFUSE__unfixAppleName(many.c_str(), out), nullptr);
  EXPECT_EQ(strlen(out), (size_t)ZVFUSE_NAME_SIZE - 1);
}

TEST(ZVFUSEDirent, SizesLayoutAndRefusal) {
  struct Case {
    const char* name;
    // An entry is a 24-byte header plus the name, rounded up to a multiple of 8: 24 + 8 stays 32,
    // while 24 + 9 = 33 becomes 40.
    unsigned size;
  } cases[] = {{"a", 32}, {"abcdefgh", 32}, {"abcdefghi", 40}};
  for (const Case& c : cases) {
    char buf[64];
    char* cursor = buf;
    char* last = NULL;
    EXPECT_EQ(ZVFUSE__direntAdd(buf, sizeof buf, &cursor, c.name, 7, 3, 8, &last), c.size) << c.name;
    EXPECT_EQ(cursor, buf + c.size);
    EXPECT_EQ(last, buf);
  }
  // Python decodes the packed answer the way the kernel's fuse_dirent is laid
  // out; an entry that does not fit is refused whole.
  char buf[100];
  char* cursor = buf;
  char* last = NULL;
  ASSERT_EQ(ZVFUSE__direntAdd(buf, sizeof buf, &cursor, "first", 11, 1, 4, &last), 32u);
  ASSERT_EQ(ZVFUSE__direntAdd(buf, sizeof buf, &cursor, "second.txt", 12, 2, 8, &last), 40u);
  // After 32 + 40 = 72 bytes only 28 remain, and "third" needs 32. The refusal answers 0 and
  // leaves the cursor where it was.
  EXPECT_EQ(ZVFUSE__direntAdd(buf, sizeof buf, &cursor, "third", 13, 3, 8, &last), 0u);
  EXPECT_EQ(cursor, buf + 72);
  const std::string hex = to_hex(reinterpret_cast<unsigned char*>(buf), 72);
  const std::string py = run_python(
      "import struct,binascii\n"
      "b=binascii.unhexlify('" + hex + "')\n"
      "p=0\n"
      "while p<len(b):\n"
      "  ino,off,n,t=struct.unpack_from('<QQII',b,p)\n"
      "  print(ino,off,t,b[p+24:p+24+n].decode(),((24+n+7)//8)*8)\n"
      "  p+=((24+n+7)//8)*8\n");
  EXPECT_EQ(py, "11 1 4 first 32\n12 2 8 second.txt 40\n");
}

TEST(ZVFUSERootXattr, ReadsAsAFoldersAppleDoubleWithTheCustomIconFlag) {
  const unsigned char* x = ZVFUSE__rootXattr();
  const std::string hex = to_hex(x, ZVFUSE_ROOTXATTR_SIZE);
  // AppleDouble is big-endian, hence the '>' formats. Entry 9 is the Finder info, whose flags sit
  // 8 bytes in; entry 2 is the resource fork, which must end at byte 4096. Its data length is 0,
  // so data and map both start at 256.
  const std::string py = run_python(
      "import struct,binascii\n"
      "b=binascii.unhexlify('" + hex + "')\n"
      "magic,ver=struct.unpack_from('>II',b,0)\n"
      "n,=struct.unpack_from('>H',b,24)\n"
      "ents=[struct.unpack_from('>III',b,26+12*i) for i in range(n)]\n"
      "fi=[e for e in ents if e[0]==9][0]; rf=[e for e in ents if e[0]==2][0]\n"
      "flags,=struct.unpack_from('>H',b,fi[1]+8)\n"
      "d,m,dl,ml=struct.unpack_from('>IIII',b,rf[1])\n"
      "print(hex(magic),hex(ver),b[8:24],n,hex(flags),b[84:88],rf[1]+rf[2],d,m,dl,ml,b[rf[1]+16:rf[1]+59].decode())\n");
  EXPECT_EQ(py,
            "0x51607 0x20000 b'Mac OS X        ' 2 0x400 b'ATTR' 4096 256 256 0 30 This resource fork intentionally left "
            "blank\n");
}
