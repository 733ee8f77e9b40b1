// The user's terminal for the SFTP store's prompts: hidden password input on
// /dev/tty with the echo restored on every path (signals included), and the
// keyboard-interactive answers.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "object/sftp_address.h"
#include "object/sftp_ssh.h"
#include "utils/io.h"

namespace velk::object {

namespace {

// The terminal state to restore when a signal ends the process while the
// echo is off.
int g_ttyFd = -1;
struct termios g_saved;
std::atomic<bool> g_echoOff{false};
// The dispositions found by readTty. Either readTty puts them back after the read or the handler
// does when a signal arrives.
struct sigaction g_oldInt, g_oldTerm, g_oldHup, g_oldQuit;

// Calls only functions permitted in a signal handler. The signal is blocked while its handler
// runs, so the raised one is delivered on return and meets the old disposition.
void restoreOnSignal(int sig) {
  if (g_echoOff.load()) tcsetattr(g_ttyFd, TCSAFLUSH, &g_saved);
  // Put the old dispositions back and let the signal do what it would have.
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  sigaction(SIGHUP, &g_oldHup, nullptr);
  sigaction(SIGQUIT, &g_oldQuit, nullptr);
  raise(sig);
}

std::string sysError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

class TtyTerminal final : public Terminal {
 public:
  bool Available() override {
    // Opening succeeds only with a controlling terminal, so the answer holds even when standard
    // input or output is redirected.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  void Print(std::string_view text) override {
    if (isatty(STDOUT_FILENO)) {
      fwrite(text.data(), 1, text.size(), stdout);
      // Prompts end without a newline and could otherwise stay in the buffer while the user is
      // expected to type.
      fflush(stdout);
      return;
    }
    int fd = open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    WriteAll(fd, text);
    close(fd);
  }

  Result<std::string> ReadSecret() override { return readTty(false); }
  Result<std::string> ReadLine() override { return readTty(true); }

 private:
  Result<std::string> readTty(bool echo) {
    // Reads from the terminal itself, so data piped into standard input is not taken for a
    // password.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Errorf(Code::kIO, "open /dev/tty: {}", sysError(errno));
    bool restored = true;
    struct termios saved {};
    if (!echo && tcgetattr(fd, &saved) == 0) {
      struct termios t = saved;
      // ECHONL is cleared too, or the newline could still show in canonical mode. ICANON keeps
      // line editing such as backspace working.
      t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      t.c_lflag |= ICANON;
      g_ttyFd = fd;
      g_saved = saved;
      struct sigaction sa {};
      sa.sa_handler = restoreOnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, &g_oldInt);
      sigaction(SIGTERM, &sa, &g_oldTerm);
      sigaction(SIGHUP, &sa, &g_oldHup);
      sigaction(SIGQUIT, &sa, &g_oldQuit);
      // Set after the descriptor, saved state and old dispositions are stored and before the echo
      // goes off, so the handler finds either nothing to restore or a complete state.
      g_echoOff = true;
      tcsetattr(fd, TCSAFLUSH, &t);
      restored = false;
    }
    std::string line;
    int err = 0;
    bool got = false;
    // Reading single bytes leaves anything after the line end for the next prompt.
    for (;;) {
      char c;
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      // End of input. With got this separates three cases: Enter alone gives an empty line, "ab"
      // followed by end of input gives "ab", and end of input at once is the "EOF" error.
      if (n == 0) break;
      got = true;
      if (c == '\n' || c == '\r') break;
      line.push_back(c);
    }
    if (!restored) {
      // The echo returns while the handlers are still installed, so a signal in between also
      // leaves the terminal restored.
      tcsetattr(fd, TCSAFLUSH, &saved);
      g_echoOff = false;
      sigaction(SIGINT, &g_oldInt, nullptr);
      sigaction(SIGTERM, &g_oldTerm, nullptr);
      sigaction(SIGHUP, &g_oldHup, nullptr);
      sigaction(SIGQUIT, &g_oldQuit, nullptr);
      WriteAll(fd, "\n");  // the user's Enter was not echoed
    }
    close(fd);
    if (err != 0) return Errorf(Code::kIO, "read /dev/tty: {}", sysError(err));
    if (!got) return Status(Code::kIO, "EOF");
    return line;
  }
};

std::atomic<Terminal*> g_testTerminal{nullptr};

}  // namespace

Terminal* defaultTerminal() {
  static TtyTerminal t;
  return &t;
}

void setTerminalForTest(Terminal* t) { g_testTerminal = t; }

Terminal* currentTerminal() {
  // Loaded once, so the null check and the returned pointer agree even if another thread swaps the
  // terminal.
  Terminal* t = g_testTerminal.load();
  return t != nullptr ? t : defaultTerminal();
}

Result<std::vector<std::string>> SshInteractive(Terminal& term, std::string_view name,
                                                std::string_view instruction,
                                                const std::vector<std::string>& questions,
                                                const std::vector<bool>& echos) {
  std::vector<std::string> answers;
  // A round without questions only shows its text, and the empty result matches its zero prompts.
  if (questions.empty()) {
    std::string text = stripControl(name) + stripControl(instruction);
    if (!text.empty()) term.Print(text + "\n");
    return answers;
  }
  std::string header;
  if (!name.empty()) header += stripControl(name) + "\n";
  if (!instruction.empty()) header += stripControl(instruction) + "\n";
  if (!header.empty()) term.Print(header);
  for (size_t i = 0; i < questions.size(); ++i) {
    term.Print(stripControl(questions[i]));
    // A question without an echo entry is treated as hidden.
    bool echo = i < echos.size() && echos[i];
    auto a = echo ? term.ReadLine() : term.ReadSecret();
    if (!a.ok()) return Wrapf(a.status(), "read password: {}", a.status().message());
    std::string ans = std::move(*a);
    if (echo) {
      // An echoed answer is one word.
      size_t b = ans.find_first_not_of(" \t");
      // For "  yes please", b is 2 and e is 5, giving "yes". Without a blank after the word the
      // rest is taken; an all-blank answer becomes empty.
      size_t e = ans.find_first_of(" \t", b == std::string::npos ? 0 : b);
      ans = b == std::string::npos ? "" : ans.substr(b, e == std::string::npos ? e : e - b);
    }
    answers.push_back(std::move(ans));
  }
  return answers;
}

}  // namespace velk::object
