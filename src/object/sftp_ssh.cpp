// SSH connections of the SFTP store on libssh: TCP dial, host-key check,
// authentication and the SFTP channel.
#include "object/sftp_ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "object/sftp_address.h"
#include "utils/log.h"

namespace velk::object {

namespace {

// The library's one-time setup runs on the first call; a concurrent caller waits for it and later
// calls do nothing. That lets loadSshKeys and Dial both call this in either order.
void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Relies on the GNU strerror_r, which returns a char* that may point at a static string and leave
// buf unused. The returned pointer is therefore what gets copied, not buf.
std::string sysError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Connects within the time-out, trying each address of the host in turn.
Result<int> dialTcp(const std::string& host, int port, int timeoutMs) {
  // Used in messages only. An IPv6 literal gets brackets so that the port stays readable: "::1"
  // with port 22 becomes "[::1]:22". The lookup below takes the bare host.
  const std::string hp = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                         std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return Errorf(Code::kNetwork, "dial tcp {}: lookup {}: {}", hp, host, gai_strerror(rc));
  }
  // Frees the address list on every return. The loop walks pointers into that list, so the guard
  // has to live as long as the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // One deadline covers all addresses together, and it starts after the name lookup, whose
  // duration is not counted. With 3000 ms, an address that fails after 2900 ms leaves 100 ms for
  // the next.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking mode makes connect return at once, so that poll can bound the wait.
    // Close-on-exec keeps the socket out of programs started later.
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = "socket: " + sysError(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // Only EINPROGRESS means the attempt is still running; another error is final for this
      // address.
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLOUT, 0};
        // A negative time-out would make poll wait without limit, so an expired deadline skips the
        // call and counts as a time-out.
        int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0) {
          err = errno;
        } else {
          // Writable only means that the attempt has ended. SO_ERROR tells how, and replaces
          // EINPROGRESS in err with 0 on success or with the real cause.
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      // Non-blocking mode was needed for the timed connect alone; the socket is handed on in
      // blocking mode.
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      // Without this, small SFTP requests could be held back until earlier data is acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The caller owns the descriptor from here on; failed attempts were closed inside the loop.
      return fd;
    }
    close(fd);
    lastErr = err == ETIMEDOUT ? "i/o timeout" : "connect: " + sysError(err);
    // Stops once the shared deadline has passed, even with addresses left. The final message
    // carries the last attempt's error only.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return Errorf(Code::kNetwork, "dial tcp {}: {}", hp, lastErr);
}

// The SFTP byte stream over an SSH channel.
class ChannelTransport final : public sftp::Transport {
 public:
  // Session and channel are borrowed, not owned. SshConnection frees them, so it must destroy this
  // transport first.
  ChannelTransport(ssh_session s, ssh_channel ch, int timeoutMs)
      : s_(s), ch_(ch), timeoutMs_(timeoutMs) {}

  Result<size_t> Read(char* p, size_t n) override {
    // Capping a request at 1 MiB keeps the count within uint32_t. A caller asking for 3 MiB gets
    // at most 1048576 bytes and has to call again for the rest.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, 1u << 20));
    int r = ssh_channel_read_timeout(ch_, p, want, 0, timeoutMs_);
    if (r > 0) return static_cast<size_t>(r);
    if (r == SSH_ERROR) return Errorf(Code::kNetwork, "ssh: read: {}", ssh_get_error(s_));
    // No data and no SSH_ERROR: the end of the stream and an expired wait both arrive here, so the
    // state of the channel and session decides which one is reported.
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_) || !ssh_is_connected(s_)) {
      return Status(Code::kNetwork, "ssh: connection closed by the server");
    }
    return Errorf(Code::kTimeout, "ssh: no reply from the server for {} seconds", timeoutMs_ / 1000);
  }

  Status Write(const char* p, size_t n) override {
    // A single call may take fewer bytes than offered, so the loop advances by what was accepted.
    // Success means that all n bytes were taken; n == 0 succeeds without a call.
    while (n > 0) {
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(n, 1u << 20));
      int w = ssh_channel_write(ch_, p, chunk);
      if (w == SSH_ERROR || w < 0) return Errorf(Code::kNetwork, "ssh: write: {}", ssh_get_error(s_));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Status();
  }

 private:
  ssh_session s_;
  ssh_channel ch_;
  int timeoutMs_;
};

// The SHA-256 fingerprint for messages, or "?" if it cannot be computed. Whether a host is
// accepted does not depend on it.
std::string keyFingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "?";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = fp ? fp : "?";
  ssh_string_free_char(fp);
  return out;
}

Status checkHostKey(ssh_session s, const SshSettings& cfg) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return Errorf(Code::kAuth, "ssh: {}: the server sent no host key", hostForDisplay(cfg.host, cfg.port));
  }
  std::string type = ssh_key_type_to_char(ssh_key_type(key));
  std::string fp = keyFingerprint(key);
  // The type and fingerprint are already copied into strings, and the known_hosts lookup below
  // works from the session, so the key is no longer needed.
  ssh_key_free(key);
  const std::string who = hostForDisplay(cfg.host, cfg.port);
  // Only SSH_KNOWN_HOSTS_OK lets the connection go on. Each other result, including values that
  // fall to the default, ends in Code::kAuth, and no branch adds a key to the file.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return Status();
    case SSH_KNOWN_HOSTS_CHANGED:
      return Errorf(Code::kAuth,
                    "ssh: host key verification failed: the {} host key of {} ({}) differs from "
                    "the one listed in {}; someone may be intercepting the connection, refusing it",
                    type, who, fp, cfg.knownHostsFile);
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf(Code::kAuth,
                    "ssh: host key verification failed: {} offered a {} host key ({}) but {} lists "
                    "a key of another type for it; refusing the connection",
                    who, type, fp, cfg.knownHostsFile);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Errorf(Code::kAuth,
                    "ssh: host key verification failed: {} is not listed in {} (its {} host key is "
                    "{}); add it there after checking the fingerprint",
                    who, cfg.knownHostsFile, type, fp);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Errorf(Code::kAuth, "ssh: host key verification failed for {}: {}", who,
                    ssh_get_error(s));
  }
}

// Answers a keyboard-interactive exchange, either with the known password
// (every hidden prompt) or by asking the user.
int kbdint(ssh_session s, const SshSettings& cfg, Terminal* ask, std::string* remembered,
           Status* err) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // Each SSH_AUTH_INFO is one round of prompts, and a server may send several rounds, some with no
  // prompts at all. Any other result ends the exchange and is returned to authenticate.
  while (rc == SSH_AUTH_INFO) {
    std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
    std::string instr =
        ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
    int n = ssh_userauth_kbdint_getnprompts(s);
    std::vector<std::string> qs;
    std::vector<bool> echos;
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      qs.emplace_back(q ? q : "");
      echos.push_back(echo != 0);
    }
    std::vector<std::string> answers;
    // Without a terminal the configured password answers each hidden prompt, so a round with two
    // hidden prompts sends it twice. An echoed prompt or a missing password gives up as denied,
    // which lets authenticate go on to other methods.
    if (ask == nullptr) {
      if (!cfg.hasPassword) return SSH_AUTH_DENIED;
      for (int i = 0; i < n; ++i) {
        if (echos[i]) return SSH_AUTH_DENIED;  // a question only a person can answer
        answers.push_back(cfg.password);
      }
    } else {
      auto a = SshInteractive(*ask, name, instr, qs, echos);
      // The terminal's own failure travels in err, because SSH_AUTH_ERROR alone would look like a
      // lost connection to the caller.
      if (!a.ok()) {
        *err = a.status();
        return SSH_AUTH_ERROR;
      }
      answers = std::move(*a);
      // Only a round with exactly one hidden prompt qualifies; a round with two prompts or an
      // echoed one leaves remembered as it was.
      if (n == 1 && !echos[0] && remembered != nullptr) *remembered = answers[0];
    }
    // Both branches above yield one answer per prompt, so answers[i] exists for each i below n.
    for (int i = 0; i < n; ++i) {
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str());
    }
    // Overwrites these copies once the library has taken the texts. The configured password and
    // remembered are separate strings and stay intact.
    for (auto& a : answers) std::fill(a.begin(), a.end(), '\0');
    // Sends the answers and fetches either the next round or the final result.
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// Lists the methods in this fixed order, whatever the server's own order. A mask with the
// publickey and password bits gives "publickey password"; an empty mask gives an empty string.
std::string methodsText(int m) {
  std::vector<std::string> v;
  if (m & SSH_AUTH_METHOD_PUBLICKEY) v.emplace_back("publickey");
  if (m & SSH_AUTH_METHOD_PASSWORD) v.emplace_back("password");
  if (m & SSH_AUTH_METHOD_INTERACTIVE) v.emplace_back("keyboard-interactive");
  if (m & SSH_AUTH_METHOD_HOSTBASED) v.emplace_back("hostbased");
  if (m & SSH_AUTH_METHOD_GSSAPI_MIC) v.emplace_back("gssapi-with-mic");
  std::string out;
  for (auto& x : v) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Tries in order: none, the configured password, key files, the agent, and last the user. The
// first success returns. A denial moves on with a freshly read method list, since the server may
// change what it accepts after each attempt. A broken connection ends the sequence with
// Code::kNetwork instead of Code::kAuth.
Status authenticate(ssh_session s, const SshSettings& cfg, Terminal* ask, AuthFailure* failure,
                    std::string* learned) {
  std::vector<std::string> attempted{"none"};
  // This request also makes the server name its methods; ssh_userauth_list has nothing to report
  // before it.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Status();
  auto lost = [&]() {
    return Errorf(Code::kNetwork, "ssh: connection lost during authentication: {}", ssh_get_error(s));
  };
  if (rc == SSH_AUTH_ERROR) return lost();
  int methods = ssh_userauth_list(s, nullptr);

  if (cfg.hasPassword) {
    // Keyboard-interactive stands in only where the server does not offer plain password
    // authentication. A password refused here is not sent a second time through the other method.
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
      attempted.emplace_back("password");
      rc = ssh_userauth_password(s, nullptr, cfg.password.c_str());
      if (rc == SSH_AUTH_SUCCESS) return Status();
      if (rc == SSH_AUTH_ERROR) return lost();
      methods = ssh_userauth_list(s, nullptr);
    } else if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
      attempted.emplace_back("keyboard-interactive");
      Status err;
      // With no terminal passed, kbdint answers from the settings alone and leaves err untouched,
      // so rc tells everything.
      rc = kbdint(s, cfg, nullptr, nullptr, &err);
      if (rc == SSH_AUTH_SUCCESS) return Status();
      if (rc == SSH_AUTH_ERROR) return lost();
      methods = ssh_userauth_list(s, nullptr);
    }
  }

  if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
    for (const auto& kf : cfg.keys) {
      ssh_key priv = nullptr;
      // No passphrase and no callback are given, so an encrypted key fails to import and is
      // skipped. The key is imported anew on each dial because the settings hold only its text.
      if (ssh_pki_import_privkey_base64(kf.text.c_str(), nullptr, nullptr, nullptr, &priv) != SSH_OK) {
        continue;
      }
      ssh_key pub = nullptr;
      if (ssh_pki_export_privkey_to_pubkey(priv, &pub) != SSH_OK) {
        ssh_key_free(priv);
        continue;
      }
      // Several keys count as one method: with three keys the list reads "none publickey".
      if (attempted.back() != "publickey") attempted.emplace_back("publickey");
      // Asks first whether the server would accept the public half, and signs with the private key
      // only after a yes.
      rc = ssh_userauth_try_publickey(s, nullptr, pub);
      if (rc == SSH_AUTH_SUCCESS) rc = ssh_userauth_publickey(s, nullptr, priv);
      // Both keys are freed before rc is examined, so that neither return below leaks them.
      ssh_key_free(pub);
      ssh_key_free(priv);
      if (rc == SSH_AUTH_SUCCESS) return Status();
      if (rc == SSH_AUTH_ERROR) return lost();
    }
    if (cfg.useAgent) {
      if (attempted.back() != "publickey") attempted.emplace_back("publickey");
      rc = ssh_userauth_agent(s, nullptr);
      if (rc == SSH_AUTH_SUCCESS) return Status();
      // The agent call can also fail for local reasons, such as no agent running. Only a dropped
      // session counts as lost; otherwise the next method gets its turn.
      if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s)) return lost();
    }
    methods = ssh_userauth_list(s, nullptr);
  }

  // The user is asked only when no password is configured, and only after keys and agent have
  // failed.
  if (ask != nullptr && !cfg.hasPassword && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
    attempted.emplace_back("keyboard-interactive");
    Status err;
    std::string remembered;
    rc = kbdint(s, cfg, ask, &remembered, &err);
    // Must come before the look at rc: a failed prompt also yields SSH_AUTH_ERROR and would be
    // reported as a lost connection.
    if (!err.ok()) return err;
    if (rc == SSH_AUTH_SUCCESS) {
      // A single hidden answer is the user's password: later connections of
      // the store use it instead of asking again.
      if (!remembered.empty() && learned != nullptr) *learned = std::move(remembered);
      return Status();
    }
    if (rc == SSH_AUTH_ERROR) return lost();
    methods = ssh_userauth_list(s, nullptr);
  }

  if (failure != nullptr) {
    // Filled in only when the server refused every attempt, from the latest method list. Lost
    // connections and terminal errors return earlier and leave it as the caller set it.
    failure->serverAllowsPassword = (methods & SSH_AUTH_METHOD_PASSWORD) != 0;
    failure->serverAllowsInteractive = (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0;
  }
  std::string tried;
  for (auto& a : attempted) tried += (tried.empty() ? "" : " ") + a;
  return Errorf(Code::kAuth,
                "ssh: unable to authenticate as {:?} on {}, attempted methods [{}], the server "
                "allows [{}]",
                cfg.user, hostForDisplay(cfg.host, cfg.port), tried, methodsText(methods));
}

// Leaves *out alone on failure. An empty file is a success with an empty text, because only the
// state of f is checked.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  *out = ss.str();
  return true;
}

// A trial import whose result is thrown away. It rejects encrypted keys too, as no passphrase is
// supplied.
bool parsesAsKey(const std::string& text) {
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) {
    return false;
  }
  ssh_key_free(k);
  return true;
}

}  // namespace

// For example, "h" with port 22 stays "h", and with port 2222 becomes "[h]:2222".
std::string hostForDisplay(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

Status loadSshKeys(const std::string& sshDir, SshSettings* s) {
  // Keys are parsed below, possibly before the first Dial, so the library must be set up here as
  // well.
  initLibssh();
  const char* keyPath = std::getenv("SSH_PRIVATE_KEY_PATH");
  // A non-empty variable replaces the search in sshDir altogether, and its file must be usable. An
  // empty value counts as unset.
  if (keyPath != nullptr && *keyPath != '\0') {
    SshKeyFile kf{keyPath, {}};
    if (!readFile(kf.path, &kf.text)) {
      return Errorf(Code::kInvalid, "unable to read private key, error: open {}: {}", kf.path,
                    sysError(errno));
    }
    if (!parsesAsKey(kf.text)) {
      return Errorf(Code::kInvalid,
                    "unable to parse private key, error: {} is not an unencrypted private key "
                    "of a supported type",
                    kf.path);
    }
    s->keys.push_back(std::move(kf));
    return Status();
  }
  // This order is also the order in which authenticate offers the keys. Finding none is still a
  // success.
  for (const char* type : {"rsa", "dsa", "ecdsa", "ecdsa_sk", "ed25519", "xmss"}) {
    std::string path = sshDir + "/id_" + type;
    SshKeyFile kf{path, {}};
    if (!readFile(path, &kf.text) && !readFile(path + "-cert", &kf.text)) continue;
    if (!parsesAsKey(kf.text)) {
      LOG_DEBUG("load private key {}: not an unencrypted private key of a supported type", path);
      continue;
    }
    s->keys.push_back(std::move(kf));
  }
  return Status();
}

// The steps build on each other: TCP connect, options, handshake, host key, authentication,
// channel, SFTP start. The connection object exists from the moment there is a socket, so each
// later early return runs its destructor, which releases whatever has been set up by then.
Result<std::unique_ptr<SshConnection>> SshConnection::Dial(const SshSettings& cfg, Terminal* ask,
                                                           AuthFailure* failure,
                                                           std::string* learned) {
  initLibssh();
  auto fd = dialTcp(cfg.host, cfg.port, cfg.connectTimeoutMs);
  if (!fd.ok()) return fd.status();
  std::unique_ptr<SshConnection> c(new SshConnection());
  // Stored before anything else can fail, so that the destructor closes the socket.
  c->fd_ = *fd;
  c->session_ = ssh_new();
  if (c->session_ == nullptr) return Status(Code::kInternal, "ssh: out of memory");
  ssh_session s = c->session_;
  // Nothing from ~/.ssh/config or /etc/ssh/ssh_config: the address alone
  // decides host, port and user, and no configured proxy command runs.
  int no = 0, yes = 1;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &cfg.port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, cfg.sshDir.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, cfg.knownHostsFile.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &yes);
  // SSH_OPTIONS_TIMEOUT reads a long through the pointer, so the int setting is copied into one
  // first.
  long hsTimeout = cfg.handshakeTimeoutSec;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &hsTimeout);
  if (!cfg.ciphers.empty()) {
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, cfg.ciphers.c_str());
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, cfg.ciphers.c_str());
  }
  // With a connected socket handed over, ssh_connect does only the SSH handshake. Host and port
  // above are still needed, as the known_hosts lookup goes by them.
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);

  const std::string who = hostForDisplay(cfg.host, cfg.port);
  if (ssh_connect(s) != SSH_OK) {
    return Errorf(Code::kNetwork, "ssh: handshake with {} failed: {}", who, ssh_get_error(s));
  }
  // Has to precede authentication, or the password could go to a server whose identity was not
  // confirmed.
  VELK_RETURN_IF_ERROR(checkHostKey(s, cfg));
  VELK_RETURN_IF_ERROR(authenticate(s, cfg, ask, failure, learned));

  // From here the handshake limit gives way to the I/O limit, converted to seconds: 300000 ms
  // becomes 300.
  long ioTimeout = cfg.ioTimeoutMs / 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &ioTimeout);
  c->channel_ = ssh_channel_new(s);
  auto sftpFail = [&](const std::string& cause) {
    return Errorf(Code::kNetwork, "couldn't initialise SFTP: {}", cause);
  };
  if (c->channel_ == nullptr) return sftpFail(ssh_get_error(s));
  if (ssh_channel_open_session(c->channel_) != SSH_OK) return sftpFail(ssh_get_error(s));
  if (ssh_channel_request_sftp(c->channel_) != SSH_OK) return sftpFail(ssh_get_error(s));
  // The client owns the transport, while the transport merely points at the session and channel
  // held by c.
  c->client_ = std::make_unique<sftp::Client>(
      std::make_unique<ChannelTransport>(s, c->channel_, cfg.ioTimeoutMs));
  Status st = c->client_->Init();
  // Whatever code Init returned, the caller sees Code::kNetwork; only the message is carried over.
  if (!st.ok()) return sftpFail(st.message());
  return c;
}

// Teardown runs in reverse order of setup. The client goes first because its transport points at
// the channel and session, then the channel, then the session it belongs to.
SshConnection::~SshConnection() {
  client_.reset();
  if (channel_ != nullptr) {
    if (session_ != nullptr && ssh_is_connected(session_) && !ssh_channel_is_closed(channel_)) {
      ssh_channel_close(channel_);
    }
    ssh_channel_free(channel_);
  }
  // libssh closes a socket it was handed when the connection fails (and
  // then no longer reports it), but leaves it open on a clean end.
  bool stillOpen = true;
  if (session_ != nullptr) {
    // Must be read before the session is disconnected and freed. If the library has already closed
    // the socket, its number may by now belong to another open file, and closing it again would
    // hit that one.
    stillOpen = ssh_get_fd(session_) == fd_;
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);
  }
  // Without a session stillOpen keeps its initial true, so a socket whose session could not be
  // created is closed here.
  if (fd_ >= 0 && stillOpen) close(fd_);
}

// Checks the state already known first, then looks at the socket without waiting, so the call does
// not block on an idle connection.
bool SshConnection::Alive() {
  if (client_ == nullptr || client_->broken()) return false;
  if (!ssh_is_connected(session_) || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
    return false;
  }
  // An idle session has nothing to say, apart from replies to closes that
  // nobody waited for. Anything else readable is the server closing the
  // connection, or garbage: let the library take it in and look again.
  pollfd p{ssh_get_fd(session_), POLLIN, 0};
  if (p.fd >= 0 && poll(&p, 1, 0) > 0) {
    // Takes in the pending packets with no wait and returns how many channel bytes are readable.
    // Zero means the traffic held no SFTP data, which alone does not condemn the connection.
    int n = ssh_channel_poll_timeout(channel_, 0, 0);
    if (n == SSH_ERROR || n == SSH_EOF) return false;
    if (n > 0 && client_->pendingIgnored() == 0) return false;  // stray data
    // Asked a second time because the packets just processed may have carried a disconnect or the
    // end of the channel.
    if (!ssh_is_connected(session_) || ssh_channel_is_eof(channel_) ||
        ssh_channel_is_closed(channel_)) {
      return false;
    }
  }
  return true;
}

}  // namespace velk::object
