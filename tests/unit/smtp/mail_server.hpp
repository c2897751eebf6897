/*
 * Starts a mail server as a child process and lets tests read what it saw. The child writes a
 * command log and one JSON file per mail into a temporary directory, and MailServer reads these
 * files afresh on each call. Its constructor waits until the child has printed its port, so
 * address() is usable right afterwards. In the TLS modes the certificate comes from TestPki, whose
 * first use also points this process at the test CA.
 */
#pragma once

// Real mail servers for the SMTP client tests: tests/unit/smtp/smtp_server.py
// (aiosmtpd under Debian's Python) started on a free port, and a throw-away
// certificate authority made with the openssl command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_support.hpp"

// Passed to posix_spawn so that the child inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace quorvane::testing {

// A test CA, trusted through SSL_CERT_FILE, and two server certificates it
// signed: "localhost" (also valid for 127.0.0.1, 127.0.0.2 and ::1) and
// "other.example". Made once per test process.
class TestPki {
 public:
  static const TestPki& get() {
    // A local static is built on the first call only, even if several threads arrive together, so
    // the openssl commands run once.
    static const TestPki pki;
    return pki;
  }

  std::string cert(const std::string& name) const { return dir_ / (name + ".crt"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  // The order matters: issue() signs with ca.key and ca.crt, so the CA has to exist first. The
  // option -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  TestPki() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ / "ca.key", "-out", dir_ / "ca.crt", "-days", "2", "-subj",
             "/CN=Quorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1", "1");
    issue("other.example", "DNS:other.example", "2");
    // The clients under test must trust this CA and nothing else matters here.
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
  }

  // Makes a key and a signing request, then lets the CA sign it. The alternative names go through
  // a file because the signing step reads its extensions from -extfile. For "localhost" this
  // leaves localhost.ext, .key, .csr and .crt; cert() and key() rely on these names. Each
  // certificate of the CA needs its own serial number.
  void issue(const std::string& name, const std::string& altNames, const std::string& serial) {
    const std::string extensions =
        dir_.write(name + ".ext", "subjectAltName=" + altNames +
                                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key(name), "-out", dir_ / (name + ".csr"), "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / "ca.crt", "-CAkey",
             dir_ / "ca.key", "-set_serial", serial, "-days", "2", "-extfile", extensions, "-out",
             cert(name)});
  }

  static void openssl(const std::vector<std::string>& args) {
    const platform::ProcessResult result = platform::runProcess("openssl", args);
    if (!result.ok()) {
      // Records a failure but does not stop, so the remaining commands still run and the first
      // message is the one to read.
      ADD_FAILURE() << "openssl " << args[0] << " failed: " << result.error->message() << "\n"
                    << result.output;
    }
  }

  TempDir dir_;
};

// One mail as the server received it.
struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> mailOptions;
  std::vector<std::string> rcptTos;
  bool tls = false;
  std::string login;  // empty: no AUTH
  std::string data;   // after the server removed the transparency dots
};

struct ServerOptions {
  std::string mode = "plain";
  std::string host = "127.0.0.1";
  // Must be a name that TestPki has issued; used only in the TLS modes.
  std::string certName = "localhost";
  std::string auth = {};  // "user:password" accepted by AUTH
  bool authPlainText = false;
  std::vector<std::string> refuse = {};
  bool noEhlo = false;
};

inline std::string decodeBase64(const std::string& text) {
  // Room for three bytes per four characters, plus three to spare.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t size = static_cast<std::size_t>(length);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' at the end takes one off.
  // "TQ==" decodes to length 3, and two signs bring it down to 1, leaving "M".
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The helper server as a child process; terminated (by its process id) when
// the object goes away.
class MailServer {
 public:
  explicit MailServer(const ServerOptions& options) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     QUORVANE_TESTS_DIR "/unit/smtp/smtp_server.py",
                                     "--host",
                                     options.host,
                                     "--mode",
                                     options.mode,
                                     "--out",
                                     dir_.path()};
    // The prefix test covers both "starttls" and "starttls-required".
    if (options.mode == "tls" || options.mode.starts_with("starttls")) {
      const TestPki& pki = TestPki::get();
      args.insert(args.end(),
                  {"--cert", pki.cert(options.certName), "--key", pki.key(options.certName)});
    }
    if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
    if (options.authPlainText) args.push_back("--auth-plain-text");
    for (const std::string& refused : options.refuse)
      args.insert(args.end(), {"--refuse", refused});
    if (options.noEhlo) args.push_back("--no-ehlo");
    start(args);
  }
  // A copy would signal and wait for the same process a second time.
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;
  ~MailServer() {
    // The guard is essential: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has ended before dir_ is destroyed, which
      // happens after this body.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  std::string address(const std::string& scheme, const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + portText();
  }

  // The verbs the server saw, each as "VERB tls=0|1", in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::istringstream in(readAll(dir_ / "commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<ReceivedMail> mails() const {
    std::vector<ReceivedMail> mails;
    // Files are numbered from 1 and the loop ends at the first missing number, so the mails come
    // back in that order.
    for (int n = 1; std::filesystem::exists(dir_ / ("mail-" + std::to_string(n) + ".json")); ++n) {
      const boost::json::object record =
          boost::json::parse(readAll(dir_ / ("mail-" + std::to_string(n) + ".json"))).as_object();
      ReceivedMail mail;
      mail.mailFrom = record.at("mail_from").as_string().c_str();
      for (const auto& option : record.at("mail_options").as_array()) {
        mail.mailOptions.emplace_back(option.as_string().c_str());
      }
      for (const auto& rcpt : record.at("rcpt_tos").as_array()) {
        mail.rcptTos.emplace_back(rcpt.as_string().c_str());
      }
      mail.tls = record.at("tls").as_bool();
      // Any value other than a string, such as null, leaves the login empty.
      if (record.at("login").is_string()) mail.login = record.at("login").as_string().c_str();
      // The body travels as base64, so its line ends and other bytes come through JSON unchanged.
      mail.data = decodeBase64(record.at("data").as_string().c_str());
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  std::string errors() const { return readAll(dir_ / "server.err"); }

 private:
  // A separate void function because ASSERT_EQ and FAIL return from it without a value, which a
  // constructor does not allow.
  void start(const std::vector<std::string>& args) {
    int pipeEnds[2];
    // O_CLOEXEC closes both pipe ends in the child; only the copy made on its standard output
    // stays open.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const std::string errorFile = dir_ / "server.err";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The program is given by its full path, since posix_spawn does not search PATH.
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
      ::close(pipeEnds[0]);
      // After a failed spawn the value of pid_ is not reliable, so it is reset to keep the
      // destructor from signalling anything.
      pid_ = -1;
      FAIL() << "cannot start the mail server: " << spawned;
    }
    // The parent's write end is closed by now, so a child that dies early gives end of file here
    // instead of a wait for the timeout.
    port_ = readReadyLine(pipeEnds[0]);
    ::close(pipeEnds[0]);
    ASSERT_GT(port_, 0) << "mail server did not start:\n" << errors();
  }

  // "READY <port>", or 0 when the server ends (or stays silent) first.
  static int readReadyLine(int fd) {
    std::string line;
    char c = 0;
    pollfd waiting{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      // A generous guard so a broken helper fails the test instead of hanging it.
      if (::poll(&waiting, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) return 0;
      line.push_back(c);
    }
    if (!line.starts_with("READY ")) return 0;
    // For "READY 40123" the number starts at offset 6, and atoi stops at the line end. Text that
    // is not a number gives 0, which start() treats as a failure.
    return std::atoi(line.c_str() + 6);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one in bind(); getsockname() then reads
  // back the choice. The socket never listens, and closing it leaves a port that refuses
  // connections.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quorvane::testing
