// Where the build and the sources are, found when a test runs.  Compiled in,
// the two paths would make every clone's test objects differ, and the
// compiler cache could never hand one clone's objects to the next.
#ifndef TESTS_TESTPATHS_H
#define TESTS_TESTPATHS_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// The folder holding the running test program, which is the build folder
// (every test and tool the tests run is built there).  Aborts when
// /proc/self/exe cannot be read: no test can find its programs then.
inline const std::string& testpaths__binaryDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      perror("testpaths: /proc/self/exe");
      abort();
    }
    std::string exe(buf, (size_t)n);
    return exe.substr(0, exe.rfind('/'));
  }();
  return dir;
}

// The source tree the build folder was configured from, as the build wrote
// it into "kestrune-source-dir" beside the programs.  Aborts when that file
// is missing or empty: a build folder the build did not configure.
inline const std::string& testpaths__sourceDir() {
  static const std::string dir = [] {
    std::ifstream in(testpaths__binaryDir() + "/kestrune-source-dir");
    std::string line;
    std::getline(in, line);
    if (line.empty()) {
      fprintf(stderr, "testpaths: no source folder recorded in %s\n", testpaths__binaryDir().c_str());
      abort();
    }
    return line;
  }();
  return dir;
}

#endif
