// Authentication and host-key checking of the SFTP store against the test
// sshd: every way in (key files, agent, SSH_PRIVATE_KEY_PATH, password), the
// refusals of unknown and changed host keys, and the password prompt.
#include <gtest/gtest.h>

#include <pwd.h>

#include <deque>
#include <functional>
#include <mutex>

#include "object/sftp.h"
#include "sftp_fixture.h"
#include "support/doubles.h"
#include "utils/log.h"
#include "utils/task_group.h"

namespace velk::object {
namespace {

using namespace velk::object::testing;

// Answers prompts from a script and records what was shown.
class FakeTerminal : public Terminal {
 public:
  bool available = true;
  std::deque<std::string> answers;
  std::vector<std::string> printed;
  // Counted apart so that a test can tell whether an answer was read as a secret or as a visible
  // line.
  int secretReads = 0, lineReads = 0;

  bool Available() override { return available; }
  void Print(std::string_view t) override { printed.emplace_back(t); }
  // The count goes up before the answer is fetched, so a read that fails is counted too.
  Result<std::string> ReadSecret() override {
    ++secretReads;
    return next();
  }
  Result<std::string> ReadLine() override {
    ++lineReads;
    return next();
  }

 private:
  // Both kinds of read take from the same queue in order. An empty queue gives an "EOF" error
  // instead of blocking, so an unexpected prompt fails the test and does not hang it.
  Result<std::string> next() {
    if (answers.empty()) return Status(Code::kIO, "EOF");
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Installs the terminal for one scope and resets it to null at the end, also when an ASSERT
// returns early. Declare it after the FakeTerminal it points to, so that it is destroyed first and
// no dangling pointer stays installed.
struct TerminalScope {
  explicit TerminalScope(Terminal* t) { setTerminalForTest(t); }
  ~TerminalScope() { setTerminalForTest(nullptr); }
};

using LogCapture = test_support::CaptureLog;

// The parameter is the address to connect to, so every test runs over IPv4 and IPv6. Each test
// gets a HOME without keys or known_hosts and an empty scratch directory; what it needs for
// authentication it adds itself.
class SftpAuthTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip here keeps the test body from running, so the bodies can use home_ and remote_ without
  // a null check.
  void SetUp() override {
    auto s = Sshd::Get();
    if (!s) GTEST_SKIP() << "VELK_SSHD_PORT is not set: no test sshd running";
    sshd_ = *s;
    home_ = std::make_unique<TempHome>();
    remote_ = std::make_unique<RemoteDir>();
  }
  std::string host() const { return GetParam(); }
  // With no path given, the root is "r/" below the scratch directory, which the fixture does not
  // create. endpointOf puts brackets round an IPv6 host, giving "[::1]:PORT:/tmp/.../r/".
  Result<std::shared_ptr<SftpStore>> open(const std::string& user, const std::string& pw,
                                          const std::string& path = "") {
    return SftpStore::Open(endpointOf(sshd_, path.empty() ? remote_->path() + "/r/" : path, host()),
                           user, pw);
  }
  // A store that works: it writes a file the test can see.
  void expectWorks(Result<std::shared_ptr<SftpStore>> st, const std::string& dir) {
    // ASSERT returns from this helper only, so a caller that loops over cases continues with the
    // next one.
    ASSERT_TRUE(st.ok()) << st.status().message();
    BytesReader in(std::string("hello"));
    ASSERT_TRUE((*st)->Put("f", in).ok());
    // Read through the local file system, not the store: the server is this machine, so this shows
    // where the data really went.
    EXPECT_EQ(readText(dir + "/f"), "hello");
  }

  Sshd sshd_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<RemoteDir> remote_;
};

TEST_P(SftpAuthTest, EveryWayIn) {
  struct Case {
    std::string name;
    std::function<void(TempHome&)> setup;
    bool password = false;
  };
  // The setups run after a new TempHome has cleared the agent and key variables. What they set is
  // undone when that TempHome goes, so the cases do not affect each other.
  const Case cases[] = {
      {"ed25519 in ~/.ssh", [&](TempHome& h) { h.key(sshd_.keyEd25519, "id_ed25519"); }},
      {"rsa in ~/.ssh", [&](TempHome& h) { h.key(sshd_.keyRsa, "id_rsa"); }},
      {"key only in the agent", [&](TempHome&) { setenv("SSH_AUTH_SOCK", sshd_.agentSock.c_str(), 1); }},
      {"SSH_PRIVATE_KEY_PATH", [&](TempHome&) { setenv("SSH_PRIVATE_KEY_PATH", sshd_.keyPath.c_str(), 1); }},
      {"encrypted key skipped, agent used",
       [&](TempHome& h) {
         // No passphrase is available for this key, and asking for one would break the check on
         // term.printed below. The store has to pass over the file and go on to the agent.
         h.key(sshd_.keyEncrypted, "id_ed25519");
         setenv("SSH_AUTH_SOCK", sshd_.agentSock.c_str(), 1);
       }},
      {"unknown key first, then a good one",
       [&](TempHome& h) {
         h.key(sshd_.keyUnknown, "id_rsa");
         h.key(sshd_.keyEd25519, "id_ed25519");
       }},
      {"dead agent socket, key file",
       [&](TempHome& h) {
         setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
         h.key(sshd_.keyEd25519, "id_ed25519");
       }},
      {"~/.ssh/config is not followed",
       [&](TempHome& h) {
         h.key(sshd_.keyEd25519, "id_ed25519");
         // Following this file would send the login to another host, port or user, so the case can
         // only pass if the store ignores it.
         writeText(h.ssh("config"), "Host *\n  Port 1\n  HostName 192.0.2.1\n  User nobody\n  ProxyCommand false\n");
       }},
      {"password in the address", [&](TempHome&) {}, true},
  };
  FakeTerminal term;
  term.available = true;  // a prompt would be a failure of the case: no answers scripted
  TerminalScope ts(&term);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This HOME is nested in the fixture's: its destructor restores the fixture's values at the
    // end of each turn, before the next case starts.
    TempHome h;
    h.knownHosts(sshd_.knownHosts);
    c.setup(h);
    if (c.password) {
      RemoteDir dir(sshd_.pwDir);
      // RemoteDir makes the directory with mode 0755, so only its owner can write there. It is
      // handed to the password user; a group of -1 leaves the group as it is.
      chown(dir.path().c_str(), getpwnam(sshd_.pwUser.c_str())->pw_uid, static_cast<gid_t>(-1));
      expectWorks(open(sshd_.pwUser, sshd_.password, dir.path() + "/"), dir.path());
    } else {
      expectWorks(open(sshd_.user, ""), remote_->path() + "/r");
    }
  }
  EXPECT_TRUE(term.printed.empty());
}

TEST_P(SftpAuthTest, HostKeys) {
  struct Case {
    std::string name;
    std::string knownHosts;  // "" : no file at all
    bool ok;
  };
  // The user key is valid in every case, so the known_hosts content alone decides the result.
  const Case cases[] = {
      {"missing file", "", false},
      {"changed key", sshd_.knownHostsChanged, false},
      {"hashed entry", sshd_.knownHostsHashed, true},
      {"plain entry", sshd_.knownHosts, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    h.key(sshd_.keyEd25519, "id_ed25519");
    if (!c.knownHosts.empty()) h.knownHosts(c.knownHosts);
    // The pointer difference is the index of the case, so each has its own directory (".../0/",
    // ".../1/"). The check that a refused case wrote nothing thus cannot be upset by another case.
    const std::string where = remote_->path() + "/" + std::to_string(&c - cases) + "/";
    auto st = SftpStore::Open(endpointOf(sshd_, where, host()), sshd_.user, "");
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.status().message());
    if (!c.ok) {
      const std::string& m = st.status().message();
      EXPECT_EQ(st.status().code(), Code::kAuth);
      // The error has to name the server as known_hosts does for a port other than 22,
      // "[host]:port", with brackets for IPv4 as well. Together with the fingerprint it lets the
      // user find and compare the entry.
      EXPECT_NE(m.find("[" + host() + "]:" + sshd_.port), std::string::npos) << m;
      EXPECT_NE(m.find("SHA256:"), std::string::npos) << m;
      EXPECT_FALSE(fs::exists(where)) << "nothing is written to a refused server";
    }
  }
}

TEST_P(SftpAuthTest, OnlyTheRsaHostKeyListed) {
  // OpenSSH then asks the server for its RSA key; so does the store.
  TempHome h;
  h.key(sshd_.keyEd25519, "id_ed25519");
  std::string lines;
  // Keeps just the ssh-rsa lines. If the connection settled on another type of host key, the file
  // would have no entry for it and the login would be refused.
  std::istringstream in(readText(sshd_.knownHosts));
  for (std::string l; std::getline(in, l);) {
    if (l.find("ssh-rsa") != std::string::npos) lines += l + "\n";
  }
  writeText(h.ssh("known_hosts"), lines);
  expectWorks(open(sshd_.user, ""), remote_->path() + "/r");
}

// GoogleTest allows only letters, digits and underscores in these names, so the addresses
// themselves cannot serve as suffixes.
INSTANTIATE_TEST_SUITE_P(Hosts, SftpAuthTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "ipv6" : "ipv4"; });

// Has the same fixture but is a suite of its own, so it needs its own INSTANTIATE_TEST_SUITE_P;
// the one above does not cover it.
class SftpPromptTest : public SftpAuthTest {};

TEST_P(SftpPromptTest, AsksOnceAfterKeysFailAndRemembers) {
  RemoteDir dir(sshd_.pwDir);
  chown(dir.path().c_str(), getpwnam(sshd_.pwUser.c_str())->pw_uid, static_cast<gid_t>(-1));
  home_->knownHosts(sshd_.knownHosts);
  home_->key(sshd_.keyUnknown, "id_ed25519");  // offered and refused first
  FakeTerminal term;
  // Just one answer is queued, so a second prompt would read "EOF" and its connection would fail.
  term.answers.push_back(sshd_.password);
  TerminalScope ts(&term);
  SftpOptions o;
  // Leaves room for the six parallel Puts below, so that the pool has cause to open more than the
  // first connection.
  o.maxConnections = 6;
  auto st = SftpStore::Open(endpointOf(sshd_, dir.path() + "/", host()), sshd_.pwUser, "", o);
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_EQ(term.printed.size(), 1u);
  EXPECT_EQ(term.printed[0], sshd_.pwUser + "@" + host() + "'s password: ");
  EXPECT_EQ(term.secretReads, 1);
  EXPECT_EQ(term.lineReads, 0);
  // More connections come from the pool without asking again.
  {
    utils::TaskGroup g;
    for (int t = 0; t < 6; ++t) {
      // t is captured by value because the loop changes it while tasks may already be running;
      // each task needs its own file name.
      g.Go([&, t] {
        BytesReader in(std::string("x"));
        EXPECT_TRUE((*st)->Put("f" + std::to_string(t), in).ok());
      });
    }
  }
  // The exact number depends on timing, since a Put that ends early can leave its connection to
  // the next one. Two are enough to show that a later login used the remembered password.
  EXPECT_GE((*st)->pool().dials(), 2);
  EXPECT_EQ(term.printed.size(), 1u);
}

TEST_P(SftpPromptTest, WrongAnswerFailsAfterOnePrompt) {
  home_->knownHosts(sshd_.knownHosts);
  FakeTerminal term;
  // An unusual text, so that finding it in the log or the error can only mean that the answer
  // leaked.
  term.answers.push_back("wrong-S3cr3t-answer");
  TerminalScope ts(&term);
  auto cap = std::make_shared<LogCapture>();
  utils::SetOutput(cap);
  auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/", host()), sshd_.pwUser, "");
  // Reset before the first ASSERT, so that an early return cannot leave later tests logging into
  // this capture.
  utils::SetOutput(nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.status().code(), Code::kAuth);
  EXPECT_NE(st.status().message().find("unable to authenticate"), std::string::npos);
  EXPECT_EQ(term.printed.size(), 1u);
  EXPECT_EQ(cap->text.find("wrong-S3cr3t-answer"), std::string::npos);
  EXPECT_NE(cap->text.find("connect to " + host() + " failed: "), std::string::npos) << cap->text;
  EXPECT_EQ(st.status().message().find("wrong-S3cr3t-answer"), std::string::npos);
}

TEST_P(SftpPromptTest, NeverAsks) {
  struct Case {
    std::string name;
    std::function<void(TempHome&)> setup;
    std::string password;
    bool terminal;
    std::string wantInError;
  };
  // The three reasons not to ask: nobody to ask, a password already given in the address, and a
  // key chosen explicitly through the environment.
  const Case cases[] = {
      {"no terminal", [](TempHome&) {}, "", false, "no terminal"},
      {"wrong password in the address", [](TempHome&) {}, "wrong-pw-x", true, "unable to authenticate"},
      {"SSH_PRIVATE_KEY_PATH set",
       [&](TempHome&) { setenv("SSH_PRIVATE_KEY_PATH", sshd_.keyUnknown.c_str(), 1); }, "", true,
       "unable to authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome h;
    h.knownHosts(sshd_.knownHosts);
    c.setup(h);
    FakeTerminal term;
    term.available = c.terminal;
    // The correct password is waiting, so a store that did prompt would get in and fail the
    // ASSERT_FALSE below. An empty queue could not tell a prompt from a plain refusal.
    term.answers.push_back(sshd_.password);
    TerminalScope ts(&term);
    auto cap = std::make_shared<LogCapture>();
    utils::SetOutput(cap);
    auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/", host()), sshd_.pwUser, c.password);
    utils::SetOutput(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.status().message().find(c.wantInError), std::string::npos) << st.status().message();
    EXPECT_TRUE(term.printed.empty());
    EXPECT_EQ(term.secretReads, 0);
    // Searching for an empty string matches at position 0, so the leak checks make sense only for
    // cases with a password.
    if (!c.password.empty()) {
      EXPECT_EQ(cap->text.find(c.password), std::string::npos);
      EXPECT_EQ(st.status().message().find(c.password), std::string::npos);
    }
  }
}

TEST_P(SftpPromptTest, WorkingKeysMeanNoPrompt) {
  home_->knownHosts(sshd_.knownHosts);
  home_->key(sshd_.keyEd25519, "id_ed25519");
  FakeTerminal term;
  TerminalScope ts(&term);
  auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/", host()), sshd_.user, "");
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_TRUE(term.printed.empty());
  // The store's name leaves out the port and puts no brackets round IPv6: "user@::1:/tmp/.../",
  // unlike the endpoint it was opened with.
  EXPECT_EQ((*st)->String(), sshd_.user + "@" + host() + ":" + remote_->path() + "/");
}

INSTANTIATE_TEST_SUITE_P(Hosts, SftpPromptTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "ipv6" : "ipv4"; });

TEST(SftpInteractive, ServerTextsAreCleanedAndAnswersCollected) {
  FakeTerminal term;
  // The flags {true, false} send the first prompt to ReadLine and the second to ReadSecret. Of the
  // visible line only the first word is kept, so "  token123  extra" becomes "token123".
  term.answers = {"  token123  extra", "s3cret"};
  auto a = SshInteractive(term, "Login\x1b[2J", "Enter\x07 both:", {"OTP\x1b]0;evil\x07: ", "Password: "},
                          {true, false});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::vector<std::string>{"token123", "s3cret"}));
  EXPECT_EQ(term.lineReads, 1);
  EXPECT_EQ(term.secretReads, 1);
  // Joined first, so the checks do not depend on how the text is divided among Print calls.
  std::string shown;
  for (auto& p : term.printed) shown += p;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_NE(shown.find("Password: "), std::string::npos);

  FakeTerminal quiet;
  // A request without prompts is valid: its name and instruction are still shown, joined and ended
  // with a newline in a single Print, and the answer list is empty.
  auto none = SshInteractive(quiet, "Banner", " text", {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(quiet.printed.size(), 1u);
  EXPECT_EQ(quiet.printed[0], "Banner text\n");

  FakeTerminal broken;  // no answers: the read fails
  // The terminal's own error is passed on behind "read password: ", so the "EOF" from FakeTerminal
  // shows up at the end.
  auto err = SshInteractive(broken, "", "", {"Password: "}, {false});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().message(), "read password: EOF");
}

// Needs no sshd: both errors are about the key, so it must be loaded before the outcome of any
// connection matters. A path that cannot be read and a file that is not a key give different
// messages.
TEST(SftpKeysFromEnvironment, BadKeyPathStopsConstruction) {
  // Declared for its destructor as well, which puts SSH_PRIVATE_KEY_PATH back after the two setenv
  // calls.
  TempHome h;
  setenv("SSH_PRIVATE_KEY_PATH", "/nonexistent/key", 1);
  auto st = SftpStore::Open("127.0.0.1:1:/x/", "u", "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.status().message().starts_with("unable to read private key, error: ")) << st.status().message();
  writeText(h.dir() + "/garbage", "not a key");
  setenv("SSH_PRIVATE_KEY_PATH", (h.dir() + "/garbage").c_str(), 1);
  st = SftpStore::Open("127.0.0.1:1:/x/", "u", "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.status().message().starts_with("unable to parse private key, error: ")) << st.status().message();
}

}  // namespace
}  // namespace velk::object
