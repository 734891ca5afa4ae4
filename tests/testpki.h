// A throw-away PKI made with the openssl command for TLS tests and
// benchmarks, removed with the object.
#ifndef TESTS_TESTPKI_H
#define TESTS_TESTPKI_H

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cmdoracle.h"

// A test PKI made with the openssl command: a trusted CA with a server
// certificate for the name localhost only, and an unrelated CA with its own
// certificate for the same name.
struct TestPki {
  ScratchFolder scratch_{"kestrune_pki_"};  // dir, removed with the object
  std::string dir;
  std::string ca, cert, key;        // trusted chain
  std::string otherCert, otherKey;  // signed by an untrusted CA
  bool ok = false;

  TestPki() {
    if (scratch_.path().empty()) return;
    dir = scratch_.path();
    ca = dir + "/ca.pem";
    cert = dir + "/srv.pem";
    key = dir + "/srv.key";
    otherCert = dir + "/other.pem";
    otherKey = dir + "/other.key";
    const std::string d = "'" + dir + "'";
    std::string script =
        "set -e; cd " + d +
        "\n"
        "for n in ca other_ca; do\n"
        "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.pem -days 2 -subj /CN=Test-$n "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null\n"
        "done\n"
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf\n"
        "for pair in srv:ca other:other_ca; do\n"
        "  n=${pair%%:*}; c=${pair#*:}\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr -subj /CN=localhost 2>/dev/null\n"
        "  openssl x509 -req -in $n.csr -CA $c.pem -CAkey $c.key -CAcreateserial -out $n.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null\n"
        "done\n";
    int status = 0;
    run_command("bash -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"", &status);
    ok = status == 0 && readable(cert) && readable(otherCert);
  }
  static bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
};

#endif
