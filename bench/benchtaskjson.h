// The pages' task lists written by RapidJSON's Writer, the strongest peer of
// the shell's own writers: the same members in the same order, so that the
// document is byte for byte the one the pages get (each benchmark checks
// that before it times anything).
#ifndef BENCH_BENCHTASKJSON_H
#define BENCH_BENCHTASKJSON_H

#include <string.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "kestrunescript.h"

// Appends the tasks to buf as one JSON array.  Words are never NULL in the
// snapshots the benchmarks make (RapidJSON's String takes no NULL).
inline void bench_writeTasksRapid(rapidjson::StringBuffer* buf, const std::vector<KestruneScriptTask>& tasks) {
  rapidjson::Writer<rapidjson::StringBuffer> w(*buf);
  auto str = [&w](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.data(), (rapidjson::SizeType)v.size());
  };
  auto word = [&w](const char* key, const char* v) {
    w.Key(key);
    w.String(v, (rapidjson::SizeType)strlen(v));
  };
  auto num = [&w](const char* key, int32_t v) {
    w.Key(key);
    w.Int(v);
  };
  auto flag = [&w](const char* key, bool v) {
    w.Key(key);
    w.Bool(v);
  };
  w.StartArray();
  for (const KestruneScriptTask& t : tasks) {
    w.StartObject();
    str("taskid", t.taskid);
    flag("finished", t.finished);
    flag("running", t.running);
    flag("cancelled", t.cancelled);
    num("totfiles", t.totfiles);
    num("currfileidx", t.currfileidx);
    str("currentfile", t.currentfile);
    num("errors", t.errors);
    num("errormask", t.errormask);
    num("skipped", t.skipped);
    str("sourceid", t.sourceid);
    word("type", t.type);
    word("state", t.state);
    word("taskclass", t.taskclass);
    num("flags", t.flags);
    num("currentfileprogress", t.currentfileprogress);
    num("overallprogress", t.overallprogress);
    word("progressstate", t.progressstate);
    w.Key("srcuris");
    if (t.hasSrcuris) {
      w.StartArray();
      for (const std::string& u : t.srcuris) w.String(u.data(), (rapidjson::SizeType)u.size());
      w.EndArray();
    } else {
      w.Null();
    }
    str("desturi", t.desturi);
    w.Key("timestamp");
    w.Int64(t.timestamp);
    w.EndObject();
  }
  w.EndArray();
}

#endif
