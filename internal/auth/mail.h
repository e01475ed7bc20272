// Outgoing mail over SMTP, and the password-reset message.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::auth {

// Sets up the mail client library once per process; call while start-up
// is still single-threaded.
void InitMailClient();

struct SMTPSettings {
  std::string host;
  std::string port;
  std::string username;  // empty: no login
  std::string password;
  std::string from;      // envelope sender
};

// Submits message to one recipient: greets the server, upgrades with
// STARTTLS when offered (the certificate must be valid for host), logs in
// with PLAIN when a user name is set, sends and quits. Credentials travel
// only over TLS or to a server on the local host; a login that the server
// does not offer fails.
Status SendSMTP(const SMTPSettings& smtp, std::string_view to, std::string_view message);

// The reset link: public_url + "/reset-password?token=" + escaped token.
std::string PasswordResetLink(std::string_view public_url, std::string_view token);

// The plain-text reset message with CRLF line ends. It carries no From, To
// or Date header: sender and recipient live only in the envelope.
std::string PasswordResetMessage(std::string_view public_url, std::string_view token);

}  // namespace orventa::auth
