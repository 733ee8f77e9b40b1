// SSH connections of the SFTP store: dialling with a connect time-out,
// strict host-key checking against known_hosts, authentication (password,
// keyboard-interactive, key files, the agent) and the SFTP session on top.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "object/sftp_proto.h"
#include "utils/status.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace velk::object {

// The user's terminal, for password prompts and keyboard-interactive
// challenges. Replaceable so that tests can answer prompts.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Whether there is a terminal to ask on at all.
  virtual bool Available() = 0;
  virtual void Print(std::string_view text) = 0;
  // One line read without echo / with echo, line end removed.
  virtual Result<std::string> ReadSecret() = 0;
  virtual Result<std::string> ReadLine() = 0;
};

// The controlling terminal (/dev/tty); prompts go to standard output when it
// is a terminal, else to /dev/tty.
Terminal* defaultTerminal();
// Replaces the terminal used by stores created afterwards (tests); nullptr
// restores the default.
void setTerminalForTest(Terminal* t);
Terminal* currentTerminal();

// Answers keyboard-interactive challenges on the terminal. Texts from the
// server are shown with control characters removed.
Result<std::vector<std::string>> SshInteractive(Terminal& term, std::string_view name,
                                                std::string_view instruction,
                                                const std::vector<std::string>& questions,
                                                const std::vector<bool>& echos);

// A private key read at construction: its path (for messages) and its text.
struct SshKeyFile {
  std::string path;
  std::string text;
};

// What every dial of a store needs; fixed once the store is built.
struct SshSettings {
  std::string host;  // without brackets
  int port = 22;
  std::string user;
  std::string password;  // never logged
  bool hasPassword = false;
  std::vector<SshKeyFile> keys;
  bool useAgent = false;
  std::string sshDir;          // ~/.ssh
  std::string knownHostsFile;  // ~/.ssh/known_hosts
  int connectTimeoutMs = 3000;
  int handshakeTimeoutSec = 30;
  int ioTimeoutMs = 300000;
  std::string ciphers;  // preference list; empty: the library's default
};

// "[host]:port", or the bare host for port 22 (as known_hosts writes it).
std::string hostForDisplay(const std::string& host, int port);

// Loads the keys of the settings: the file named by SSH_PRIVATE_KEY_PATH,
// else ~/.ssh/id_* (unreadable or unparsable ones skipped). Fails only for a
// bad SSH_PRIVATE_KEY_PATH.
Status loadSshKeys(const std::string& sshDir, SshSettings* s);

// An authentication failure carries what the server would still accept.
struct AuthFailure {
  bool serverAllowsPassword = false;
  bool serverAllowsInteractive = false;
};

class SshConnection {
 public:
  // Dials, checks the host key, authenticates and opens the SFTP session.
  // With `ask`, keyboard-interactive challenges that the settings cannot
  // answer are put to the user. Authentication failures have Code::kAuth and
  // the text "unable to authenticate"; `failure` says what the server offers.
  // A single hidden answer given to a keyboard-interactive challenge is the
  // user's password: it lands in `learned` for later connections.
  static Result<std::unique_ptr<SshConnection>> Dial(const SshSettings& s, Terminal* ask,
                                                     AuthFailure* failure = nullptr,
                                                     std::string* learned = nullptr);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  sftp::Client& sftp() { return *client_; }
  // False when the connection is known to be gone: the session broke during
  // an operation, or the server closed it while it lay idle.
  bool Alive();

 private:
  SshConnection() = default;
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  std::unique_ptr<sftp::Client> client_;
  int fd_ = -1;  // ours: libssh does not close a socket it was handed
};

}  // namespace velk::object
