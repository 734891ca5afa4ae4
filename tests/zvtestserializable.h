// A serializable object for the writer tests: its field table, the text of
// each text row and the object of each object row are the test's to choose;
// it remembers how deep the path was it was last asked with.
#ifndef TESTS_ZVTESTSERIALIZABLE_H
#define TESTS_ZVTESTSERIALIZABLE_H

#include <map>
#include <string>

#include "zvobj.h"
#include "zvserialize.h"

class TestSerializable : public ZVObjBase<IZVRPCSerializable> {
 public:
  TestSerializable(const char* typeName, const ZVRPCSerializableField_s* fields)
      : m_typeName(typeName), m_fields(fields) {}
  // Row index -> text (a missing row has no text).
  std::map<int, std::string> texts;
  // Row index -> object (borrowed; the test keeps it alive).
  std::map<int, IZVObj*> objects;
  int lastPathDepth = -1;

  const char* getSerializablePreferedTypeName() override { return m_typeName; }
  const ZVRPCSerializableField_s* getSerializableFields(IZVRPCPath* path) override {
    lastPathDepth = 0;
    IZVRPCPath* p = path;
    if (p) p->upref();
    while (p) {
      lastPathDepth++;
      IZVRPCPath* up = p->getParent();
      p->dnref();
      p = up;
    }
    return m_fields;
  }
  int getSerializableField(int index, char* buf, unsigned size) override {
    auto it = texts.find(index);
    if (it == texts.end()) return 0;
    return ZVRPCSerialize__stringHelper(buf, size, it->second.c_str(), (int)it->second.size());
  }
  brerror_t getSerializableField(int index, zvtype_t* type, void** value) override {
    auto it = objects.find(index);
    if (it == objects.end()) return BRERR_NOENT;
    return ZVRPCSerialize__objectHelper(type, value, it->second, m_fields[index].type);
  }

 protected:
  void* ifcfor(zvtype_t iid) override {
    return iid == ZVTYPE_IID_IZVRPCSERIALIZABLE ? static_cast<IZVRPCSerializable*>(this) : NULL;
  }

 private:
  const char* m_typeName;
  const ZVRPCSerializableField_s* m_fields;
};

#endif
