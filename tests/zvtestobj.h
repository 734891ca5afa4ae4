// A minimal counted object for tests: reports its destruction through a flag
// owned by the test, so ownership rules can be checked from outside.
#ifndef TESTS_ZVTESTOBJ_H
#define TESTS_ZVTESTOBJ_H

#include "brthread.h"
#include "zvobj.h"

class TestObj : public IZVObj {
 public:
  explicit TestObj(bool* destroyed) : m_count(1), m_destroyed(destroyed) { *m_destroyed = false; }
  unsigned upref() override { return (unsigned)brthread__atomicinc(&m_count); }
  unsigned dnref() override {
    int n = brthread__atomicdec(&m_count);
    if (n == 0) {
      *m_destroyed = true;
      delete this;
    }
    return (unsigned)n;
  }
  brerror_t getifc(zvtype_t iid, void** out) override {
    if (iid != ZVTYPE_IID_IZVOBJ) return BRERR_NOENT;
    upref();
    *out = static_cast<IZVObj*>(this);
    return 0;
  }
  int count() const { return m_count; }

 private:
  virtual ~TestObj() {}
  int m_count;
  bool* m_destroyed;
};

#endif
