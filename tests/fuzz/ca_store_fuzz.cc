// Feeds arbitrary files to the loader of the login's trusted certificate authorities, in both of
// its forms: one file (first input byte even), or a directory (first byte odd) whose files are the
// rest of the input cut at each "\n--8<--\n", every second one in a subdirectory, since the
// directory is searched recursively. The loaded store then judges the test server's chain.
//
// What must hold: the loader refuses a file only with the TLS library's exception, as it promises
// (the TLS socket turns that into TlsException); the judgement of a chain is given or refused with
// TlsException, nothing else; and the authority's own certificate, given as the file, makes the
// chain pass.

#include <sys/stat.h>

#include <botan/exceptn.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_pki.h"
#include "qar_common/core/exceptions.h"
#include "transport/qar_credentials_manager.h"
#include "transport/transport_exceptions.h"

using namespace qar;
using fuzz::require;

namespace {

const std::string kCut = "\n--8<--\n";

std::string root;
std::vector<std::string> written;  // files of the previous run, removed before the next

void writeFile(const std::string& path, const std::string& content) {
  fuzz::writeFile(path, content.data(), content.size());
  written.push_back(path);
}

void removeWritten() {
  for (const std::string& path : written) {
    std::remove(path.c_str());
  }
  written.clear();
}

std::vector<uint8_t> bytesOf(uint8_t first, const std::string& text) {
  std::vector<uint8_t> bytes{first};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  root = fuzz::temporaryPath("qar-ca-fuzz");
  require(::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST);
  require(::mkdir((root + "/store").c_str(), 0700) == 0 || errno == EEXIST);
  require(::mkdir((root + "/store/nested").c_str(), 0700) == 0 || errno == EEXIST);

  const fuzz::TestPki& pki = fuzz::testPki();
  const std::string authorityDer(pki.authority.begin(), pki.authority.end());
  fuzz::writeSeeds({
      bytesOf(0, pki.authorityPem),
      bytesOf(0, authorityDer),
      bytesOf(0, pki.serverPem + pki.authorityPem),
      bytesOf(1, pki.serverPem + kCut + pki.authorityPem),
      bytesOf(1, "not a certificate" + kCut + authorityDer + kCut + pki.authorityPem),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  removeWritten();
  const bool directory = (data[0] & 1) != 0;
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string path;
  if (directory) {
    path = root + "/store";
    size_t start = 0;
    for (int index = 0; index < 8; ++index) {
      size_t end = content.find(kCut, start);
      const bool last = end == std::string::npos || index == 7;
      if (last) {
        end = content.size();
      }
      writeFile(path + (index % 2 == 0 ? "/" : "/nested/") + "ca-" + std::to_string(index),
                content.substr(start, end - start));
      if (last) {
        break;
      }
      start = end + kCut.size();
    }
  } else {
    path = root + "/authority";
    writeFile(path, content);
  }

  std::unique_ptr<QarCredentialsManager> manager;
  try {
    manager = std::make_unique<QarCredentialsManager>(path, directory);
  } catch (const Botan::Exception&) {
    // The loader's refusal of an unreadable or malformed file.
    return 0;
  }

  const fuzz::TestPki& pki = fuzz::testPki();
  const std::vector<Botan::X509_Certificate> chain = {Botan::X509_Certificate(pki.server),
                                                      Botan::X509_Certificate(pki.intermediate)};
  bool accepted = true;
  try {
    manager->verify_certificate_chain("tls-client", "", chain);
  } catch (const TlsException&) {
    accepted = false;
  }
  require(accepted || directory || content != pki.authorityPem);
  return 0;
}
