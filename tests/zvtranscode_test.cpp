// The transcoder registry: factory order, what a factory is told, the
// source position kept across the look-up, and the table's limit.
#include "zvtranscode.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "zvmemstream.h"

namespace {

struct Seen {
  std::string mime;
  std::string hint;
  std::string tempdir;
  std::string dest;
  bool hadPrevious = false;
};
std::vector<Seen> g_seen;
IZVTranscode* g_made = NULL;

brerror_t refusing(IZVTranscode**, IZVTranscodeImpl* prev, const ZVTranscodeInfo_s* info, IZVStream*) {
  Seen s;
  s.mime = info->srcMimeType ? info->srcMimeType : "(null)";
  s.hint.assign((const char*)info->hint, info->hintLen);
  s.tempdir = info->tempDir ? info->tempDir : "(null)";
  s.dest = info->destFormat ? info->destFormat : "";
  s.hadPrevious = prev != NULL;
  g_seen.push_back(s);
  return BRERR_INVAL;
}

brerror_t accepting(IZVTranscode** out, IZVTranscodeImpl*, const ZVTranscodeInfo_s*, IZVStream*) {
  g_seen.push_back(Seen());
  *out = g_made;
  return BRERR_NONE;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
    g_seen.clear();
    ASSERT_EQ(ZVMemStream__new(&src_, NULL, 0, 0x70003), 0);
    const std::string body = std::string(200, 'A') + "tail";
    ASSERT_EQ(src_->write(body.data(), (brsize_t)body.size()), (brssize_t)body.size());
  }
  void TearDown() override {
    src_->dnref();
    EXPECT_EQ(zvtranscode__clearTranscodes(), BRERR_NONE);
  }
  IZVMemStream* src_ = NULL;
};

TEST_F(Registry, EmptyRegistryAnswersNoEntAndKeepsThePosition) {
  char buf[10];
  ASSERT_EQ(src_->read(buf, 10), 10);
  IZVTranscode* out = (IZVTranscode*)0x1;
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, "url=a.mov\0", "mimetype=video/mp4\0", src_, NULL),
            BRERR_NOENT);
  EXPECT_EQ(out, (IZVTranscode*)0x1);
  EXPECT_EQ(src_->seek(0, ZVSTREAM_SEEK_CUR), 10);
  ASSERT_EQ(src_->read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "AAAA");
}

TEST_F(Registry, FactoriesAreAskedInOrderWithTheHintAndTheSourceType) {
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  char buf[50];
  ASSERT_EQ(src_->read(buf, 50), 50);
  IZVTranscode* out = NULL;
  static const char kSrc[] = "url=/x/Clip.MOV\0duration=12\0";
  static const char kDst[] = "mimetype=video/mp4\0width=480\0";
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, kSrc, kDst, src_, "/tmp/xc"), BRERR_NOENT);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].mime, "video/quicktime");
  EXPECT_EQ(g_seen[0].hint, std::string(128, 'A'));
  EXPECT_EQ(g_seen[0].tempdir, "/tmp/xc");
  EXPECT_EQ(g_seen[0].dest, "mimetype=video/mp4");
  EXPECT_EQ(src_->seek(0, ZVSTREAM_SEEK_CUR), 50);
}

TEST_F(Registry, AnExplicitMimeTypeWinsOverTheName) {
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  IZVTranscode* out = NULL;
  static const char kSrc[] = "url=a.jpg\0mimetype=video/x-custom\0";
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, kSrc, "\0", src_, NULL), BRERR_NOENT);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].mime, "video/x-custom");
  // And without any option the type stays unknown.
  g_seen.clear();
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, "\0", "\0", src_, NULL), BRERR_NOENT);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].mime, "(null)");
}

TEST_F(Registry, TheFirstFactoryThatMakesOneEndsTheSearch) {
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  ASSERT_EQ(zvtranscode__addTranscode(accepting), 0);
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  g_made = (IZVTranscode*)0x1234;
  IZVTranscode* out = NULL;
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, "\0", "\0", src_, NULL), 0);
  EXPECT_EQ(out, g_made);
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(Registry, TheTwentyFirstRegistrationIsRefused) {
  for (int i = 0; i < ZVTRANSCODE_MAX_FACTORIES; i++) ASSERT_EQ(zvtranscode__addTranscode(refusing), 0) << i;
  EXPECT_EQ(zvtranscode__addTranscode(accepting), BRERR_NOSPACE);
  IZVTranscode* out = NULL;
  EXPECT_EQ(zvtranscode__findTranscode(&out, NULL, "\0", "\0", src_, NULL), BRERR_NOENT);
  EXPECT_EQ(g_seen.size(), (size_t)ZVTRANSCODE_MAX_FACTORIES);
}

TEST_F(Registry, AnUnterminatedOptionListEndsTheProcess) {
  ASSERT_EQ(zvtranscode__addTranscode(refusing), 0);
  std::string longlist;
  for (int i = 0; i < 120; i++) longlist += std::string("url=a.mov") + '\0';
  longlist += '\0';
  IZVTranscode* out = NULL;
  EXPECT_DEATH(
      {
        log_to_stderr();
        brerror__discard(zvtranscode__findTranscode(&out, NULL, longlist.c_str(), "\0", src_, NULL));  // aborts before it returns
      },
      "bp>=srcFormat && bp<=srcFormat\\+1000");
}

}  // namespace
