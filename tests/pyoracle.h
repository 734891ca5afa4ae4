// Runs a Python 3 script and returns its standard output: Python's standard
// library serves as an independent oracle for codecs, calendars and sums.
#ifndef TESTS_PYORACLE_H
#define TESTS_PYORACLE_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

inline std::string run_python(const std::string& script) {
  const std::string cmd = "python3 - <<'PYEOF'\n" + script + "\nPYEOF\n";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "cannot start python3";
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0) << "python3 failed";
  return out;
}

// The output's lines, each split at blanks.
inline std::vector<std::vector<std::string>> python_rows(const std::string& script) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(run_python(script));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string f;
    while (fields >> f) row.push_back(f);
    rows.push_back(row);
  }
  return rows;
}

#endif
