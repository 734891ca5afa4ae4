// A minimal counted object for tests: reports its destruction through a flag
// owned by the test, so ownership rules can be checked from outside.
#ifndef TESTS_ZVTESTOBJ_H
#define TESTS_ZVTESTOBJ_H

#include "zvobj.h"

class TestObj : public ZVObjBase<IZVObj> {
 public:
  explicit TestObj(bool* destroyed) : m_destroyed(destroyed) { *m_destroyed = false; }
  int count() const { return refcount(); }

 private:
  ~TestObj() override { *m_destroyed = true; }
  void* ifcfor(zvtype_t) override { return NULL; }
  bool* m_destroyed;
};

#endif
