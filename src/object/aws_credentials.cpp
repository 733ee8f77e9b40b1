// Credential sources and the default chain.
#include "object/aws_credentials.h"

#include <ini.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "utils/log.h"

namespace velk::object {

namespace {

using SysClock = std::chrono::system_clock;

// Supplies the keys requests are signed with, from fixed values, the environment, a shared ini
// file or the instance metadata service. Each source answers Retrieve() with credentials or an
// error, and the chain asks its sources in order, then stays with the one that answered. The file
// and metadata sources cache under their own mutex; the chain holds its mutex while calling them,
// so locks are taken chain first, source second. An unset variable reads as an empty one, which
// lets callers fall through to the next name or default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve() override { return c_; }

 private:
  Credentials c_;
};

// Reads the environment anew on each call. The two keys fall back separately, so AWS_ACCESS_KEY
// may pair with AWS_SECRET_ACCESS_KEY. The session token is optional.
class EnvProvider final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve() override {
    Credentials c;
    c.accessKey = env("AWS_ACCESS_KEY_ID");
    if (c.accessKey.empty()) c.accessKey = env("AWS_ACCESS_KEY");
    c.secretKey = env("AWS_SECRET_ACCESS_KEY");
    if (c.secretKey.empty()) c.secretKey = env("AWS_SECRET_KEY");
    c.sessionToken = env("AWS_SESSION_TOKEN");
    if (c.accessKey.empty()) return Status(Code::kAuth, "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
    if (c.secretKey.empty()) return Status(Code::kAuth, "EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
    return c;
  }
};

// The profile goes in, the rest comes out. found tells a missing profile from one that is there
// but lacks a key, which load() reports differently.
struct IniState {
  std::string profile;
  Credentials c;
  bool found = false;
};

// Called by ini_parse for each name and value. It returns 1 even for what it skips, since 0 would
// count as a parse error. A name given twice keeps its last value.
int iniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<IniState*>(user);
  if (st->profile != section) return 1;
  st->found = true;
  std::string n(name);
  if (n == "aws_access_key_id") st->c.accessKey = value;
  else if (n == "aws_secret_access_key") st->c.secretKey = value;
  else if (n == "aws_session_token") st->c.sessionToken = value;
  return 1;
}

class SharedFileProvider final : public CredentialsProvider {
 public:
  SharedFileProvider(std::string file, std::string profile) : file_(std::move(file)), profile_(std::move(profile)) {}
  // The file is read once; requests sign with what it held then.
  Result<Credentials> Retrieve() override {
    // Held through load(), so callers arriving together wait for a single read. A failed load is
    // not kept: the next call tries the file again.
    std::lock_guard<std::mutex> lock(mu_);
    if (have_) return cached_;
    auto r = load();
    if (r.ok()) {
      cached_ = r.value();
      have_ = true;
    }
    return r;
  }

 private:
  // File and profile are each chosen in the same order: constructor argument, environment,
  // default. HOME matters only when neither of the first two names a file.
  Result<Credentials> load() {
    std::string file = file_;
    if (file.empty()) file = env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty()) {
      std::string home = env("HOME");
      if (home.empty()) return Status(Code::kAuth, "SharedCredsLoad: user home directory not found");
      file = home + "/.aws/credentials";
    }
    std::string profile = profile_;
    if (profile.empty()) profile = env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    IniState st;
    st.profile = profile;
    int rc = ini_parse(file.c_str(), iniHandler, &st);
    if (rc < 0) return Errorf(Code::kAuth, "SharedCredsLoad: failed to load shared credentials file {}", file);
    if (rc > 0) return Errorf(Code::kAuth, "SharedCredsLoad: failed to parse {} at line {}", file, rc);
    if (!st.found) return Errorf(Code::kAuth, "SharedCredsLoad: failed to get profile {:?} from {}", profile, file);
    if (st.c.accessKey.empty() || st.c.secretKey.empty()) {
      return Errorf(Code::kAuth, "SharedCredsAccessKey: shared credentials {} in {} did not contain both keys", profile, file);
    }
    return st.c;
  }

  std::string file_, profile_;
  std::mutex mu_;
  bool have_ = false;
  Credentials cached_;
};

// Reads a small reply body with a cap.
Result<std::string> smallBody(HttpResponse& r, size_t cap) {
  auto s = ReadAll(*r.body, cap);
  (void)r.body->Close();
  return s;
}

class ImdsProvider final : public CredentialsProvider {
 public:
  explicit ImdsProvider(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // Asks for a session token, then the role name, then that role's keys, each request needing the
  // answer before it. The lock is held across the requests, so waiting callers find the cache
  // filled.
  Result<Credentials> Retrieve() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Renews five minutes early, so that keys handed out do not expire in use: with an expiry of
    // 12:00 the cache serves until just before 11:55.
    if (have_ && SysClock::now() + std::chrono::minutes(5) < expires_) return cached_;
    std::string disabled = env("AWS_EC2_METADATA_DISABLED");
    if (strcasecmp(disabled.c_str(), "true") == 0) {
      return Status(Code::kAuth, "EC2RoleRequestError: EC2 IMDS access disabled via AWS_EC2_METADATA_DISABLED env var");
    }
    std::string base = endpoint_;
    if (base.empty()) base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Made on first use and kept for later renewals. The short timeouts matter where no metadata
    // service answers: the caller would otherwise hang before learning that there are no
    // credentials.
    if (!transport_) {
      HttpSettings s;
      s.connectTimeoutSec = 1;
      s.headerTimeoutSec = 1;
      s.totalTimeoutSec = 5;
      s.proxy = ProxyConfig();  // the metadata service is never reached through a proxy
      s.resolver = SystemResolver();
      s.maxIdlePerHost = 1;
      transport_ = std::make_shared<HttpTransport>(std::move(s));
    }
    // The session token; older services without it are asked without one.
    std::string token;
    {
      HttpRequest req;
      req.method = "PUT";
      req.url = base + "/latest/api/token";
      req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
      auto r = transport_->Send(req);
      if (!r.ok()) return Wrapf(r.status(), "EC2RoleRequestError: no EC2 instance role found: {}", r.status().message());
      auto b = smallBody(r.value(), 4096);
      // Only a failed send ends the attempt. A reply such as 404 leaves the token empty, and the
      // requests below then go out without the token header.
      if (r->status == 200 && b.ok()) token = b.value();
    }
    Headers th;
    if (!token.empty()) th.emplace_back("X-aws-ec2-metadata-token", token);
    auto get = [&](const std::string& path) -> Result<std::string> {
      HttpRequest req;
      req.url = base + path;
      req.headers = th;
      auto r = transport_->Send(req);
      if (!r.ok()) return r.status();
      // Read before the status is checked, so that the body of an error reply is closed too.
      auto b = smallBody(r.value(), 64 * 1024);
      if (!b.ok()) return b.status();
      if (r->status != 200) return Errorf(Code::kAuth, "status code {}", r->status);
      return b;
    };
    auto roles = get("/latest/meta-data/iam/security-credentials/");
    if (!roles.ok()) return Wrapf(roles.status(), "EC2RoleRequestError: no EC2 instance role found: {}", roles.status().message());
    // Takes the first line of the list: "app\r\nother" is cut to "app\r", and the loop below drops
    // the "\r", which would otherwise end up in the next URL.
    std::string role = roles.value().substr(0, roles.value().find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) return Status(Code::kAuth, "EmptyEC2RoleList: empty EC2 Role list");
    auto creds = get("/latest/meta-data/iam/security-credentials/" + role);
    if (!creds.ok()) return Wrapf(creds.status(), "EC2RoleRequestError: failed to get {} EC2 instance role credentials: {}", role, creds.status().message());
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(creds.value(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Status(Code::kAuth, "EC2RoleRequestError: invalid credentials reply");
    // A missing or non-string field reads as empty, so a null "Token" does not throw.
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A 200 reply can still report a failure in "Code", so the status alone is not enough.
    if (str("Code") != "Success" || str("AccessKeyId").empty() || str("SecretAccessKey").empty()) {
      return Status(Code::kAuth, "EC2RoleRequestError: the metadata service did not give credentials");
    }
    Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), false};
    // Stands when "Expiration" is missing or unreadable; with the early renewal the keys then
    // serve for 55 minutes.
    expires_ = SysClock::now() + std::chrono::hours(1);
    std::string exp = str("Expiration");
    struct tm tm {};
    // Parsing stops after the seconds and leaves a trailing "Z" unread. timegm takes the fields as
    // UTC; mktime would shift the expiry by the local zone.
    if (!exp.empty() && strptime(exp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
      expires_ = SysClock::from_time_t(timegm(&tm));
    }
    cached_ = c;
    have_ = true;
    return c;
  }

 private:
  std::string endpoint_;
  std::mutex mu_;
  std::shared_ptr<HttpTransport> transport_;
  bool have_ = false;
  Credentials cached_;
  SysClock::time_point expires_{};
};

class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<CredentialsPtr> list) : list_(std::move(list)) {}
  Result<Credentials> Retrieve() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The source that answered last is asked first, even if an earlier one in the list could
    // answer by now. When it fails, the whole list is tried again from the start.
    if (current_) {
      auto r = current_->Retrieve();
      if (r.ok()) return r;
    }
    std::string errs;
    for (auto& p : list_) {
      auto r = p->Retrieve();
      if (r.ok()) {
        current_ = p;
        return r;
      }
      // Each source's reason is kept, so the final error shows why every one of them was passed
      // over.
      errs += "\n\t" + r.status().message();
    }
    return Status(Code::kAuth, "NoCredentialProviders: no valid providers in chain" + errs);
  }

 private:
  std::mutex mu_;
  std::vector<CredentialsPtr> list_;
  CredentialsPtr current_;
};

}  // namespace

CredentialsPtr StaticCredentials(Credentials c) { return std::make_shared<StaticProvider>(std::move(c)); }

CredentialsPtr AnonymousCredentials() {
  Credentials c;
  c.anonymous = true;
  return std::make_shared<StaticProvider>(c);
}

CredentialsPtr EnvCredentials() { return std::make_shared<EnvProvider>(); }

CredentialsPtr SharedFileCredentials(std::string file, std::string profile) {
  return std::make_shared<SharedFileProvider>(std::move(file), std::move(profile));
}

CredentialsPtr InstanceMetadataCredentials(std::string endpoint) {
  return std::make_shared<ImdsProvider>(std::move(endpoint));
}

// The metadata service comes last because it needs the network: it is asked only when the
// environment and the file give nothing. Each call builds new providers with empty caches, so keep
// the returned pointer to benefit from them.
CredentialsPtr DefaultCredentialChain() {
  return std::make_shared<ChainProvider>(
      std::vector<CredentialsPtr>{EnvCredentials(), SharedFileCredentials(), InstanceMetadataCredentials()});
}

}  // namespace velk::object
