// The resident memory of the service's shared libraries alone, for figure 3:
// a program linked with the same libraries that makes one small call into each
// (so that each is loaded and its start-up code has run, as in the service),
// prints "ready" and waits. What the kernel maps of those libraries for it is
// the floor under the idle service's VmRSS on this machine.
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdio>
#include <thread>

namespace {

void touchEachLibrary() {
  (void)boost::json::parse(R"({"a": [1, 2]})");
  (void)boost::urls::parse_origin_form("/api/users?q=a");
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest("a", 1, digest.data(), &size, EVP_sha256(), nullptr);
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
    sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  (void)YAML::Load("a: [1, 2]");
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) != 0) {
    yaml_parser_delete(&parser);
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  (void)crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt.data(), static_cast<int>(salt.size()));
  std::thread([] {}).join();
}

}  // namespace

int main() {
  touchEachLibrary();
  std::puts("ready");
  std::fflush(stdout);
  pause();
  return 0;
}
