// Where S3 credentials come from: given keys, anonymous access, or the
// default chain (environment, shared credentials file, instance metadata).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/http_client.h"
#include "object/sigv4.h"
#include "utils/status.h"

namespace velk::object {

// Gives the credentials to sign with. Retrieve is safe to call from many
// threads; providers of expiring credentials renew them before they lapse.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve() = 0;
};

using CredentialsPtr = std::shared_ptr<CredentialsProvider>;

CredentialsPtr StaticCredentials(Credentials c);
CredentialsPtr AnonymousCredentials();
// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
// AWS_SECRET_KEY), AWS_SESSION_TOKEN, read at each Retrieve.
CredentialsPtr EnvCredentials();
// An INI file of profiles (aws_access_key_id, aws_secret_access_key,
// aws_session_token). "" picks AWS_SHARED_CREDENTIALS_FILE or
// $HOME/.aws/credentials, and the profile AWS_PROFILE or "default".
CredentialsPtr SharedFileCredentials(std::string file = "", std::string profile = "");
// The instance's role credentials from the metadata service (token first,
// then the role's credentials), with short time-outs and never through a
// proxy. The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT or the standard
// link-local address; AWS_EC2_METADATA_DISABLED=true turns the source off.
CredentialsPtr InstanceMetadataCredentials(std::string endpoint = "");
// Environment, then shared file, then instance metadata; the first source
// that answers is kept (and asked again when its credentials expire).
CredentialsPtr DefaultCredentialChain();

}  // namespace velk::object
