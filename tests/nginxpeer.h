// A private nginx for tests and benchmarks: its own prefix, configuration,
// logs and document root in a temporary folder, listening on a loopback port
// of its own, run in the foreground as a child and stopped with the object.
// The root serves files and takes PUT (stored under the root); "/gz/" serves
// gzip-compressed (hence chunked) output.  With TLS it serves the given
// certificate and key.
#ifndef TESTS_NGINXPEER_H
#define TESTS_NGINXPEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport.h"

class NginxPeer {
 public:
  struct Tls {
    std::string cert;
    std::string key;
  };

  // Starts nginx; ok() tells whether it listens.  extra goes into the server
  // block as it is.
  explicit NginxPeer(const Tls* tls = nullptr, const std::string& extra = "") {
    if (scratch_.path().empty()) return;
    dir_ = scratch_.path();
    run("mkdir -p '" + dir_ + "/www/gz' '" + dir_ + "/tmp' && chmod -R 777 '" + dir_ + "'");
    for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++) start(tls, extra);
  }
  ~NginxPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      int status;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; i++) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  // The document root; files written there are served at "/".
  std::string root() const { return dir_ + "/www"; }
  std::string errorLog() const { return dir_ + "/error.log"; }

  void writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(root() + "/" + name, std::ios::binary) << bytes;
  }
  std::string readFile(const std::string& name) const {
    return read_whole_file(root() + "/" + name);
  }

 private:
  static void run(const std::string& cmd) {
    int rc = system(cmd.c_str());
    (void)rc;
  }

  static int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    close(s);
    return ntohs(a.sin_port);
  }

  static bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
    close(s);
    return ok;
  }

  void start(const Tls* tls, const std::string& extra) {
    port_ = freePort();
    const std::string d = dir_;
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << d << "/error.log info;\npid " << d << "/nginx.pid;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n  client_max_body_size 0;\n"
         << "  sendfile on;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << ";\n"
         << "    root " << d << "/www;\n";
    if (tls)
      conf << "    ssl_certificate " << tls->cert << ";\n    ssl_certificate_key " << tls->key << ";\n"
           << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    conf << "    location / { dav_methods PUT; create_full_put_path on; dav_access user:rw all:rw; }\n"
         << "    location /gz/ { gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0; }\n"
         << extra << "\n  }\n}\n";
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
            (d + "/error.log").c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // port taken meanwhile: try another
      if (listening(port_)) {
        pid_ = pid;
        return;
      }
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  ScratchFolder scratch_{"kestrune_nginx_"};  // removed after the server is stopped
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

#endif
