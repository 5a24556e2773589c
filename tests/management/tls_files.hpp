#pragma once

// A loopback HTTPS file server (tests/support/tls_file_server.py) for download tests.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace velmor::management {

// The TLS file server with its test CA trusted through SSL_CERT_FILE while it lives.
struct TlsFiles {
  explicit TlsFiles(const std::filesystem::path& dir)
      : root(dir / "served"),
        certs([&] {
          std::filesystem::create_directories(dir / "served");
          std::filesystem::create_directories(dir / "certs");
          return dir / "certs";
        }()),
        server({"/usr/bin/python3", VELMOR_SOURCE_DIR "/tests/support/tls_file_server.py", "--root",
                root.string(), "--certs", certs.string()},
               {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}}) {
    ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
  }
  ~TlsFiles() { ::unsetenv("SSL_CERT_FILE"); }
  std::string url(const std::string& route) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/" + route;
  }
  std::filesystem::path root;
  std::filesystem::path certs;
  test::ListeningServer server;
};

}  // namespace velmor::management
