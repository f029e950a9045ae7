// Credentials of the S3 client and where they come from when a profile does
// not name a key pair. No instance-metadata address is ever contacted, and no
// credential is ever written into an error text or a log line.
#pragma once

#include <optional>
#include <string>

namespace wexa::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

// The usual sources, first hit wins:
//  1. AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN) from
//     the environment, both non-blank;
//  2. the profile AWS_PROFILE ("default" when unset) of the shared credentials
//     file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), section
//     "[name]";
//  3. the same profile in the shared config file (AWS_CONFIG_FILE, else
//     ~/.aws/config), section "[profile name]" (or "[default]").
// None when no source has a key pair. Unreadable files count as absent.
std::optional<Credentials> load_default_credentials();

}  // namespace wexa::s3
