// Credential sources: environment, shared credentials file with profiles,
// instance metadata (a local fake), the switch that turns metadata off, and
// the chain's order.
#include <gtest/gtest.h>

#include <fstream>

#include "object/aws_credentials.h"
#include "s3_test_env.h"

namespace velk::object {
namespace {

// Checks how AWS credentials are found: the environment and the shared file alone, and both of
// these and instance metadata through the default chain. Setup clears the variables involved,
// switches metadata off and points HOME at a fresh directory, so that credentials of the machine
// running the tests stay out of the results. A test then sets variables or writes a credentials
// file before it calls Retrieve on a newly made provider.
class Creds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set by one test stay in the process, so they are cleared before each test, which
    // keeps the results independent of the order of the tests.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                          "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                          "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
      unsetenv(v);
    }
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velk-creds.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  // May be called again in one test: mkdir then fails harmlessly and the stream truncates the old
  // file. The temporary stream closes at the end of the statement, so the text is in place before
  // Retrieve reads it.
  void writeFile(const std::string& text) {
    mkdir((dir_ + "/.aws").c_str(), 0700);
    std::ofstream(dir_ + "/.aws/credentials") << text;
  }
  std::string dir_;
};

TEST_F(Creds, Environment) {
  EXPECT_FALSE(EnvCredentials()->Retrieve().ok());
  setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SKENV", 1);
  setenv("AWS_SESSION_TOKEN", "TKENV", 1);
  auto c = EnvCredentials()->Retrieve();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->accessKey, "AKENV");
  EXPECT_EQ(c->secretKey, "SKENV");
  EXPECT_EQ(c->sessionToken, "TKENV");
}

TEST_F(Creds, SharedFileProfiles) {
  // The profiles differ in the spaces around "=", and both forms must parse. "broken" has a key
  // without a secret, which is an error rather than half a pair.
  writeFile("[default]\naws_access_key_id = AKDEF\naws_secret_access_key = SKDEF\n\n"
            "[other]\naws_access_key_id=AKOTHER\naws_secret_access_key=SKOTHER\naws_session_token=TKO\n"
            "[broken]\naws_access_key_id=ONLYKEY\n");
  auto d = SharedFileCredentials()->Retrieve();
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->accessKey, "AKDEF");
  setenv("AWS_PROFILE", "other", 1);
  auto o = SharedFileCredentials()->Retrieve();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->secretKey, "SKOTHER");
  EXPECT_EQ(o->sessionToken, "TKO");
  setenv("AWS_PROFILE", "broken", 1);
  EXPECT_FALSE(SharedFileCredentials()->Retrieve().ok());
  setenv("AWS_PROFILE", "missing", 1);
  auto m = SharedFileCredentials()->Retrieve();
  ASSERT_FALSE(m.ok());
  // The message for a missing profile must not quote secrets from the file it searched.
  EXPECT_EQ(m.status().message().find("SKDEF"), std::string::npos);
}

TEST_F(Creds, ChainOrderAndMetadataSwitch) {
  writeFile("[default]\naws_access_key_id = AKFILE\naws_secret_access_key = SKFILE\n");
  setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SKENV", 1);
  EXPECT_EQ(DefaultCredentialChain()->Retrieve()->accessKey, "AKENV");
  // With the environment pair gone, the same chain falls through to the file.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(DefaultCredentialChain()->Retrieve()->accessKey, "AKFILE");
  writeFile("");
  auto none = DefaultCredentialChain()->Retrieve();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("NoCredentialProviders"), std::string::npos);
  // The error names the switch, so a user can see why metadata was not asked.
  EXPECT_NE(none.status().message().find("AWS_EC2_METADATA_DISABLED"), std::string::npos);
}

TEST_F(Creds, InstanceMetadataWithSessionToken) {
  testing::FaultProxy imds({}, "fake_imds.py");
  ASSERT_TRUE(imds.ok());
  unsetenv("AWS_EC2_METADATA_DISABLED");
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url().c_str(), 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);  // the metadata service is never proxied
  auto c = DefaultCredentialChain()->Retrieve();
  // Unset before the assertion, because a failed ASSERT leaves the test at once and SetUp does not
  // clear this variable.
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->accessKey, "ASIAIMDS");
  EXPECT_EQ(c->secretKey, "imds-secret");
  EXPECT_EQ(c->sessionToken, "imds-session");
}

}  // namespace
}  // namespace velk::object
