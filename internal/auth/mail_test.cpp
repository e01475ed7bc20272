/*
 * Checks the exact reset message and link escaping, and that SendSMTP reports both a refused
 * envelope and an unreachable server as errors, using loopback port 1.
 */
#include "internal/auth/mail.h"

#include <gtest/gtest.h>

namespace orventa::auth {
namespace {

TEST(ResetMail, ExactMessage) {
  const std::string token(64, 'a');
  EXPECT_EQ(PasswordResetMessage("https://cloud.example.org", token),
            "Subject: Orventa password reset\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Use this link to reset your Orventa password within 15 minutes:\r\n"
            "https://cloud.example.org/reset-password?token=" +
                token + "\r\n");
}

TEST(ResetMail, TokenIsQueryEscaped) {
  EXPECT_EQ(PasswordResetLink("http://h", "a b&c"), "http://h/reset-password?token=a+b%26c");
  EXPECT_EQ(PasswordResetLink("", "0f"), "/reset-password?token=0f");
}

TEST(SendSMTP, RefusesHeaderInjectionInTheEnvelope) {
  SMTPSettings s{"127.0.0.1", "1", "", "", "from@example.org"};
  // Fails on the line-break check, so nothing is sent to the RCPT command.
  EXPECT_FALSE(SendSMTP(s, "to@example.org\r\nRCPT TO:<x@y>", "msg").has_value());
  s.from = "a@b\nc";
  EXPECT_FALSE(SendSMTP(s, "to@example.org", "msg").has_value());
}

TEST(SendSMTP, UnreachableServerIsAnError) {
  // Port 1 on loopback: nothing listens there.
  SMTPSettings s{"127.0.0.1", "1", "", "", "from@example.org"};
  auto st = SendSMTP(s, "to@example.org", "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(st.has_value());
  // Connection failures carry the "smtp: " prefix followed by libcurl's detail.
  EXPECT_TRUE(st.error().message().starts_with("smtp: ")) << st.error().message();
}

}  // namespace
}  // namespace orventa::auth
