// The libcurl transport: one multi handle with one easy handle per pooled
// session, driven from the calling thread so that reply bodies are pulled
// by the reader instead of pushed into memory.
#include "object/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "config_old/config.h"
#include "object/redact.h"
#include "object/url.h"
#include "utils/log.h"

namespace velk::object {

namespace {

using Clock = std::chrono::steady_clock;

// Reply bytes kept beyond what the reader asked for before the transfer is
// paused (bounds memory per open body).
constexpr size_t kSpillMax = 256 * 1024;

// Guards g_rand, which RandomIndex draws from and InitClient reseeds; the generator has no locking
// of its own.
std::mutex g_randMu;
std::mt19937_64 g_rand{static_cast<uint64_t>(time(nullptr))};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string trimWS(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool isIPLiteral(const std::string& h) {
  // 16 bytes hold the larger of the two results, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The URL without its query string, for error texts (queries may carry
// upload ids or signatures).
std::string urlForErrors(const std::string& url) {
  return RedactSecrets(url.substr(0, url.find('?')));
}

// Each pooled session: a multi handle (which owns the connection cache) and
// its easy handle.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // True while the easy handle is inside the multi handle. Exchange::start sets it after a
  // successful add, so detach removes nothing that was not added.
  bool attached = false;
  Clock::time_point idleSince;

  Session() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Session() {
    // libcurl wants the easy handle out of the multi handle before either is cleaned up.
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }
};

}  // namespace

// Gives the first match when a header is repeated. A missing header and one with an empty value
// both give "".
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (iequals(k, name)) return v;
  }
  return "";
}

size_t RandomIndex(size_t n) {
  // Also covers 0, where n - 1 would wrap to the largest size_t.
  if (n <= 1) return 0;
  std::lock_guard<std::mutex> lock(g_randMu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(g_rand);
}

// State shared by the transport and its running exchanges. Exchanges hold it through a shared_ptr,
// so a reply body can still be read and closed after the HttpTransport is gone.
struct HttpTransport::Impl {
  HttpSettings settings;
  ProxyConfig proxy;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value that curl passes to
  // lock and unlock.
  std::mutex shareMu[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::map<std::string, std::vector<std::unique_ptr<Session>>> idle;
  std::atomic<int64_t> opened{0};
  utils::LineWriter trace{utils::Log(), utils::Level::Debug};

  explicit Impl(HttpSettings s) : settings(std::move(s)) {
    globalInit();
    proxy = settings.proxy ? *settings.proxy : ProxyConfig::FromEnvironment();
    if (!settings.resolver) settings.resolver = SharedDnsCache();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Sessions have separate connection caches, but share TLS session data so that a new
    // connection can resume an earlier handshake.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // The idle easy handles still use the share, and curl refuses to clean up a share in use, so
    // they have to go first.
    idle.clear();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->shareMu[data].unlock();
  }

  // Takes the session returned last for this key, whose connection has had the least time to go
  // stale. Without an idle one it makes a new session, outside the lock.
  std::unique_ptr<Session> take(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(poolMu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        auto s = std::move(it->second.back());
        it->second.pop_back();
        return s;
      }
    }
    return std::make_unique<Session>();
  }

  void give(const std::string& key, std::unique_ptr<Session> s) {
    // Detaching comes before pooling, so that the next user can add the easy handle again.
    // Connections of finished transfers stay in the session's multi handle for reuse.
    s->detach();
    s->idleSince = Clock::now();
    std::lock_guard<std::mutex> lock(poolMu);
    auto& v = idle[key];
    // Over the limit the session is not stored, and it is destroyed together with its connections.
    if (v.size() < settings.maxIdlePerHost) v.push_back(std::move(s));
  }
};

namespace {

// One request and its reply, from Send until the body is finished.
class Exchange {
 public:
  Exchange(std::shared_ptr<HttpTransport::Impl> impl, std::string poolKey,
           std::unique_ptr<Session> s)
      : impl_(std::move(impl)), key_(std::move(poolKey)), s_(std::move(s)) {
    errbuf_[0] = 0;
  }
  ~Exchange() { finish(); }

  Status start(const HttpRequest& req, const URL& u);
  // Drives the transfer until the reply headers are in.
  Status awaitHeaders();
  Result<size_t> read(char* p, size_t n);
  void finish();

  int status_ = 0;
  Headers headers_;

 private:
  template <typename Pred>
  void pump(Pred ready);
  Status failure();
  size_t spillPending() const { return spill_.size() - spillOff_; }
  // Request body bytes written to the connection so far.
  int64_t uploaded() const {
    curl_off_t n = 0;
    curl_easy_getinfo(s_->easy, CURLINFO_SIZE_UPLOAD_T, &n);
    return static_cast<int64_t>(n);
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onWrite(char* p, size_t size, size_t n, void* ud);
  static size_t onRead(char* p, size_t size, size_t n, void* ud);
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* ud);

  std::shared_ptr<HttpTransport::Impl> impl_;
  std::string key_;
  // Null once finish has handed the session back to the pool.
  std::unique_ptr<Session> s_;
  curl_slist* hdrs_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string method_, url_;

  // The request body, copied from the request: the caller's HttpRequest
  // may be gone while the upload still runs behind an early reply.
  Reader* body_ = nullptr;
  int64_t contentLength_ = 0;
  int64_t sent_ = 0;
  Status readErr_;

  // Set at the blank line that ends the final reply headers; those of interim 1xx replies do not
  // count.
  bool headersDone_ = false;
  // The transfer has ended, well or badly, and result_ tells which. finished_ is separate: it
  // means that this side has given the session back.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool finished_ = false;

  // The reader's buffer, set only while read drives the transfer. When it is null, arriving bytes
  // go to spill_.
  char* dst_ = nullptr;
  size_t dstCap_ = 0, dstLen_ = 0;
  // Body bytes that arrived without room in the reader's buffer. Those from spillOff_ on are still
  // unread.
  std::string spill_;
  size_t spillOff_ = 0;
  bool paused_ = false;

  bool requestWritten_ = false;
  Clock::time_point writtenAt_;
  bool headerTimedOut_ = false;
  char errbuf_[CURL_ERROR_SIZE];
};

// curl calls this for one header line at a time. For "HTTP/1.1 200 OK" the first space is at 8,
// and the three characters after it give 200.
size_t Exchange::onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  try {
    std::string_view line(p, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line starts a new reply, so headers of an interim reply such as 100 are
      // dropped.
      x->headers_.clear();
      x->headersDone_ = false;
      size_t sp = line.find(' ');
      x->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (trimWS(line).empty()) {
      if (x->status_ >= 200) x->headersDone_ = true;
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        x->headers_.emplace_back(trimWS(line.substr(0, colon)), trimWS(line.substr(colon + 1)));
      }
    }
  } catch (...) {
    // Exceptions must not pass through curl's C code. A count other than `len` makes curl fail the
    // transfer.
    return 0;
  }
  return len;
}

size_t Exchange::onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t total = size * n;
  size_t avail = x->dst_ ? x->dstCap_ - x->dstLen_ : 0;
  // An empty spill accepts a chunk of whatever size, so the transfer can always move on. With
  // 250000 bytes pending and 15384 more left over, the sum of 265384 is above 262144 and the
  // transfer pauses.
  if (total > avail && x->spillPending() > 0 && x->spillPending() + (total - avail) > kSpillMax) {
    x->paused_ = true;
    // curl delivers the same chunk again after a pause, so nothing of it may have been stored
    // before this return.
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    // The reader's buffer is filled first: with 1000 bytes free, a chunk of 16384 puts 1000 there
    // and 15384 in the spill.
    size_t k = std::min(total, avail);
    if (k > 0) {
      std::memcpy(x->dst_ + x->dstLen_, p, k);
      x->dstLen_ += k;
    }
    if (total > k) {
      if (x->spillOff_ == x->spill_.size()) {
        x->spill_.clear();
        x->spillOff_ = 0;
      }
      x->spill_.append(p + k, total - k);
    }
  } catch (...) {
    return 0;
  }
  return total;
}

// Feeds curl from the request body, never beyond the declared length. The cause of an abort is
// kept in readErr_, since curl itself would only report that a callback stopped it.
size_t Exchange::onRead(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  int64_t left = x->contentLength_ - x->sent_;
  if (left <= 0 || !x->body_) return 0;
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(left));
  try {
    auto r = x->body_->Read(p, want);
    if (!r.ok()) {
      x->readErr_ = r.status();
      return CURL_READFUNC_ABORT;
    }
    // The length was already announced to the server, so a body that ends early has to fail
    // instead of passing for a complete one.
    if (r.value() == 0) {
      x->readErr_ = Errorf(Code::kIO, "request body ended after {} of {} bytes", x->sent_,
                           x->contentLength_);
      return CURL_READFUNC_ABORT;
    }
    x->sent_ += static_cast<int64_t>(r.value());
    return r.value();
  } catch (...) {
    x->readErr_ = Status(Code::kInternal, "request body read failed");
    return CURL_READFUNC_ABORT;
  }
}

// The watchdog for the wait on reply headers: from the moment the whole
// request is written until the first header arrives.
int Exchange::onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(ud);
  int64_t limit = x->impl_->settings.headerTimeoutSec;
  // A status line of any kind, an interim one included, ends the watch.
  if (limit <= 0 || x->headersDone_ || x->status_ != 0) return 0;
  if (!x->requestWritten_) {
    curl_off_t pre = 0;
    curl_easy_getinfo(x->s_->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    // The pre-transfer time stays 0 until the connection is ready. Without that test a request
    // with no body would count as written while still connecting, as 0 >= 0 holds.
    if (pre > 0 && ulnow >= x->contentLength_) {
      x->requestWritten_ = true;
      x->writtenAt_ = Clock::now();
    }
    return 0;
  }
  if (Clock::now() - x->writtenAt_ > std::chrono::seconds(limit)) {
    x->headerTimedOut_ = true;
    // A nonzero result makes curl abort; failure() then uses the flag to report a timeout.
    return 1;
  }
  return 0;
}

int Exchange::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  const char* mark;
  switch (type) {
    case CURLINFO_TEXT: mark = "* "; break;
    case CURLINFO_HEADER_IN: mark = "< "; break;
    case CURLINFO_HEADER_OUT: mark = "> "; break;
    default: return 0;  // bodies and TLS records are never traced
  }
  try {
    std::string_view all(data, size);
    // One call can carry a whole block of headers, so it is split and each line is redacted and
    // marked on its own.
    while (!all.empty()) {
      size_t nl = all.find('\n');
      std::string_view line = all.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) x->impl_->trace.Write(mark + RedactSecrets(line) + "\n");
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
  } catch (...) {
  }
  return 0;
}

// Sets up the easy handle and adds it to the multi handle; no bytes move until pump runs. If it
// fails early, the Exchange destructor still returns the session and frees the lists.
Status Exchange::start(const HttpRequest& req, const URL& u) {
  const HttpSettings& st = impl_->settings;
  CURL* e = s_->easy;
  // The Reader is not owned. On a status of 300 or above Send can return before the upload has
  // ended, and later reads of the reply may still call onRead.
  body_ = req.body;
  contentLength_ = req.body ? req.contentLength : 0;
  method_ = req.method;
  url_ = req.url;
  // Drops the options of the previous exchange, among them pointers into an object that may be
  // gone. Live connections survive the reset.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect goes back to the caller as an ordinary reply.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Object keys may hold "." and ".." segments; they are names, not directions.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // curl keeps this pointer and does not copy the text, so the buffer is a member that lives as
  // long as the exchange.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, st.bufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, std::max<long>(st.bufferSize, 16384));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (st.idleTimeoutSec > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(st.idleTimeoutSec));
  // curl reads 0 as "its default"; our 0 means no limit.
  long connect = st.connectTimeoutSec > 0 ? static_cast<long>(st.connectTimeoutSec) : INT_MAX / 1000;
  // curl counts in milliseconds, so "no limit" is INT_MAX / 1000 = 2147483 seconds, which still
  // fits an int once multiplied.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, connect);
  // This limit covers the whole transfer including the reply body, and here 0 does mean no limit
  // to curl.
  curl_easy_setopt(e, CURLOPT_TIMEOUT, st.totalTimeoutSec > 0 ? static_cast<long>(st.totalTimeoutSec) : 0L);
  if (st.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!st.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, st.caFile.c_str());

  int port = u.port.empty() ? (u.scheme == "https" ? 443 : 80) : std::atoi(u.port.c_str());
  std::string proxy = impl_->proxy.For(u.scheme, u.host, port);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also turns off curl's own lookup
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // With a proxy the host is not looked up here, and a literal address needs no lookup.
  if (proxy.empty() && !isIPLiteral(u.host)) {
    auto addrs = st.resolver->Lookup(u.host);
    if (!addrs.ok()) return Wrapf(addrs.status(), "{} {}: {}", method_, urlForErrors(url_), addrs.status().message());
    const auto& list = addrs.value();
    if (list.empty()) return Errorf(Code::kNetwork, "No such host: {}", u.host);
    // New connections start at a random address and go round from there.
    size_t startAt = RandomIndex(list.size());
    std::string entry = u.host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < list.size(); ++i) {
      // For addresses A, B, C and startAt 2 the order is C, A, B, and the entry for host h on port
      // 443 reads "h:443:C,A,B".
      const std::string& a = list[(startAt + i) % list.size()];
      if (i) entry += ",";
      // IPv6 addresses contain colons themselves, so they go in brackets.
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve_ = curl_slist_append(resolve_, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  }

  for (const auto& [k, v] : req.headers) {
    // curl takes "Name:" as an order to leave the header out; "Name;" sends it with an empty
    // value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs_ = curl_slist_append(hdrs_, line.c_str());
  }
  // An empty value removes a header that curl would add itself. Without "Expect:" it may hold back
  // a larger body to wait for a 100 reply.
  hdrs_ = curl_slist_append(hdrs_, "Expect:");
  hdrs_ = curl_slist_append(hdrs_, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs_);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velk-cli");

  // PUT and POST without a body still go this way, so that they announce a length of 0.
  bool withBody = req.body != nullptr || req.method == "PUT" || req.method == "POST";
  if (req.method == "HEAD") {
    // Tells curl that no body follows, whatever Content-Length the reply carries.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body ? req.contentLength : 0));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    // The upload option implies PUT; this changes just the method name, as for a POST.
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // curl calls the progress function only with this set to 0, and the header timeout depends on
  // it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  if (utils::Log()->Enabled(utils::Level::Debug)) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Exchange::onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  }
  if (curl_multi_add_handle(s_->multi, e) != CURLM_OK) {
    return Errorf(Code::kInternal, "{} {}: cannot start the request", method_, urlForErrors(url_));
  }
  s_->attached = true;
  return Status();
}

template <typename Pred>
void Exchange::pump(Pred ready) {
  // Runs the transfer on the calling thread until `ready` holds or the transfer ends. The
  // callbacks run inside curl_multi_perform, so they need no locking against the Exchange code.
  while (!done_ && !ready()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s_->multi, &running);
    if (mc != CURLM_OK) {
      // Recorded as a failed transfer, so that callers see it the same way as an error reported by
      // curl.
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(s_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // Checked again before polling, as the wait could otherwise last up to a second although the
    // data is already here.
    if (done_ || ready()) break;
    // The one-second cap keeps curl_multi_perform, and with it the header watchdog, running on a
    // silent connection.
    curl_multi_poll(s_->multi, nullptr, 0, 1000, nullptr);
  }
}

Status Exchange::failure() {
  std::string where = fmt::format("{} {}", method_, urlForErrors(url_));
  // Causes noted by the callbacks come first: for curl both are just an aborted callback.
  if (!readErr_.ok()) return Wrapf(readErr_, "{}: reading the request body: {}", where, readErr_.message());
  if (headerTimedOut_) {
    return Errorf(Code::kTimeout, "{}: timeout awaiting response headers", where);
  }
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  // curl's text can quote parts of the request, so it is redacted like the URL.
  detail = RedactSecrets(detail);
  Code code = Code::kNetwork;
  if (result_ == CURLE_OPERATION_TIMEDOUT) code = Code::kTimeout;
  return Errorf(code, "{}: {}", where, detail);
}

Status Exchange::awaitHeaders() {
  pump([this] { return headersDone_; });
  // A failure after the headers belongs to the body and surfaces when it is read.
  if (!headersDone_ && done_ && result_ != CURLE_OK) return failure();
  if (!headersDone_) {
    return Errorf(Code::kNetwork, "{} {}: connection closed before the reply headers", method_,
                  urlForErrors(url_));
  }
  // A server may answer before it has read the whole request body. Its
  // success stands only once the body went out: until then the upload goes
  // on here, and a body that does not go out whole fails the request.
  if (status_ < 300 && contentLength_ > 0 && uploaded() < contentLength_) {
    // Ends when the last byte is out or the transfer is over; the count after it tells the two
    // apart.
    pump([this] { return uploaded() >= contentLength_; });
    if (uploaded() < contentLength_) {
      if (done_ && result_ != CURLE_OK) return failure();
      if (!readErr_.ok()) return failure();
      return Errorf(Code::kNetwork, "{} {}: the server answered after {} of {} request body bytes",
                    method_, urlForErrors(url_), uploaded(), contentLength_);
    }
  }
  // Counts the connections this transfer had to open, 0 when a pooled one was reused.
  long conns = 0;
  curl_easy_getinfo(s_->easy, CURLINFO_NUM_CONNECTS, &conns);
  impl_->opened += conns;
  return Status();
}

// Serves spilled bytes first and otherwise drives the transfer until something arrives. A result
// of 0 for a nonzero n means the body ended without error.
Result<size_t> Exchange::read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (finished_) return Status(Code::kClosed, "read of a closed reply body");
  if (spillPending() > 0) {
    size_t k = std::min(n, spillPending());
    std::memcpy(p, spill_.data() + spillOff_, k);
    spillOff_ += k;
    return k;
  }
  if (!done_) {
    dst_ = p;
    dstCap_ = n;
    dstLen_ = 0;
    if (paused_) {
      // Cleared before resuming, because curl may call onWrite from inside curl_easy_pause and
      // that call may pause again. For the same reason dst_ is already set.
      paused_ = false;
      curl_easy_pause(s_->easy, CURLPAUSE_CONT);
    }
    pump([this] { return dstLen_ > 0 || spillPending() > 0 || paused_; });
    // The buffer belongs to the caller again after this call, so later callbacks must not write to
    // it.
    dst_ = nullptr;
    // Bytes that came in before a failure are handed out first; the next call reports the failure.
    if (dstLen_ > 0) return dstLen_;
    if (spillPending() > 0) return read(p, n);
  }
  if (done_ && result_ != CURLE_OK) return failure();
  if (!done_) return read(p, n);
  return size_t{0};
}

void Exchange::finish() {
  // Both Close and the destructor come here, and the session may be given back only once.
  if (finished_) return;
  finished_ = true;
  if (s_) {
    // An unfinished transfer's connection is dropped by curl when the
    // handle leaves the multi handle; the session itself stays usable.
    impl_->give(key_, std::move(s_));
  }
  // curl uses these lists without copying them. They can go now that give has detached the handle.
  if (hdrs_) curl_slist_free_all(hdrs_);
  if (resolve_) curl_slist_free_all(resolve_);
  hdrs_ = resolve_ = nullptr;
}

// The reply body as a Reader. It owns the Exchange, so destroying the body unread also returns the
// session to the pool.
class ReplyBody final : public Reader {
 public:
  explicit ReplyBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  Result<size_t> Read(char* p, size_t n) override { return x_->read(p, n); }
  Status Close() override {
    x_->finish();
    return Status();
  }

 private:
  std::unique_ptr<Exchange> x_;
};

}  // namespace

HttpTransport::HttpTransport(HttpSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
HttpTransport::~HttpTransport() = default;

const HttpSettings& HttpTransport::settings() const { return impl_->settings; }
int64_t HttpTransport::connectionsOpened() const { return impl_->opened.load(); }

// An HTTP error status is not a failure here: the reply comes back with its status and body. On an
// early return the Exchange destructor hands the session back.
Result<HttpResponse> HttpTransport::Send(const HttpRequest& req) {
  auto u = ParseURL(req.url);
  if (!u.ok()) return Wrapf(u.status(), "{} {}: {}", req.method, urlForErrors(req.url), u.status().message());
  // Sessions are pooled by scheme, host and port, so requests that differ in path can reuse a
  // connection.
  std::string key = u->scheme + "://" + u->HostPort();
  auto x = std::make_unique<Exchange>(impl_, key, impl_->take(key));
  VELK_RETURN_IF_ERROR(x->start(req, u.value()));
  VELK_RETURN_IF_ERROR(x->awaitHeaders());
  HttpResponse resp;
  resp.status = x->status_;
  resp.headers = std::move(x->headers_);
  // Comes last, as it moves the Exchange away from `x`.
  resp.body = std::make_unique<ReplyBody>(std::move(x));
  return resp;
}

namespace {
std::mutex g_sharedMu;
std::shared_ptr<HttpTransport> g_shared;
}  // namespace

void InitClient(const config_old::Config& conf) {
  HttpSettings s;
  s.connectTimeoutSec = conf.ConnectTimeout;
  s.headerTimeoutSec = conf.Timeout;
  s.insecure = conf.Insecure;
  {
    std::lock_guard<std::mutex> lock(g_randMu);
    g_rand.seed(static_cast<uint64_t>(time(nullptr)));
  }
  // Built before the lock is taken, so other threads do not wait for the setup.
  auto t = std::make_shared<HttpTransport>(std::move(s));
  std::lock_guard<std::mutex> lock(g_sharedMu);
  // Callers that hold the previous transport keep it alive through their own shared_ptr.
  g_shared = std::move(t);
}

std::shared_ptr<HttpTransport> SharedHttpClient() {
  std::lock_guard<std::mutex> lock(g_sharedMu);
  // Without an earlier InitClient the first caller gets a transport with default settings.
  if (!g_shared) g_shared = std::make_shared<HttpTransport>(HttpSettings{});
  return g_shared;
}

// Reading the body to its end lets curl keep the connection for reuse; closing it halfway would
// drop the connection. A null reply or one without a body is accepted.
void cleanup(HttpResponse* resp) {
  if (!resp || !resp->body) return;
  (void)Drain(*resp->body);
  (void)resp->body->Close();
}

}  // namespace velk::object
