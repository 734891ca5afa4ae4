// Fake outside programs for tests: a scratch folder, removed with everything
// in it, where small /bin/sh scripts stand in for ffmpeg, ffprobe or a probe
// helper.  The scripts run with the environment their caller gives (often
// none), so they name every outside program by its full path.
#ifndef TESTS_FAKEPROG_H
#define TESTS_FAKEPROG_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "testsupport.h"

class FakeFolder : public ScratchFolder {
 public:
  FakeFolder() : ScratchFolder("kestrune_fake_") {}

  // Writes name with the given bytes; mode 0755 makes it a program.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string p = at(name);
    FILE* f = fopen(p.c_str(), "wb");
    if (f != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
      chmod(p.c_str(), mode);
    }
    return p;
  }
  // A /bin/sh program whose body is script.
  std::string script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }
};

#endif
