/*
 * Sends one message over SMTP through libcurl's easy interface, and builds the password-reset
 * mail. SendSMTP checks the envelope addresses, configures one easy handle, and shares a Transfer
 * record with three callbacks: ReadMessage feeds the message, WatchDialogue reads EHLO replies to
 * note whether AUTH is offered, and CheckLogin, which libcurl runs just before the mail request,
 * aborts when a login is wanted but was not offered. InitMailClient performs libcurl's
 * process-wide set-up, which the header asks to be done once at start-up.
 */
#include "internal/auth/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/http/headers.h"
#include "internal/http/request.h"

namespace orventa::auth {

namespace {

// The hosts to which PLAIN credentials may go without TLS.
bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool HasLineBreak(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop at that NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks for one submission.
struct Transfer {
  std::string_view message;
  std::size_t offset = 0;
  bool want_login = false;
  bool auth_offered = false;  // the latest EHLO answer listed AUTH
  bool in_ehlo = false;
};

// Hands libcurl the next slice of the message, at most size × nitems bytes; once offset reaches
// the end it returns 0, which ends the upload.
std::size_t ReadMessage(char* buf, std::size_t size, std::size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t n = std::min(size * nitems, t->message.size() - t->offset);
  std::copy_n(t->message.data() + t->offset, n, buf);
  t->offset += n;
  return n;
}

// Watches the dialogue (never logs it: it holds the credentials) to learn
// whether the server offers authentication.
int WatchDialogue(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size);
  // A new EHLO (sent again after STARTTLS) resets auth_offered, so only the latest capability list
  // counts.
  if (type == CURLINFO_HEADER_OUT && (line.starts_with("EHLO") || line.starts_with("ehlo"))) {
    t->in_ehlo = true;
    t->auth_offered = false;
  } else if (type == CURLINFO_HEADER_IN && t->in_ehlo && line.size() >= 4 && line.starts_with("250")) {
    // A reply line is "250-" for continuation or "250 " for the last line; the capability text
    // starts after those four characters.
    std::string_view cap = line.substr(4);
    // AUTH must be a whole keyword, followed by nothing, a space, '=' or a line end, so a longer
    // word that merely begins with AUTH does not count.
    if (cap.size() >= 4 && http::EqualFold(cap.substr(0, 4), "AUTH") &&
        (cap.size() == 4 || cap[4] == ' ' || cap[4] == '=' || cap[4] == '\r' || cap[4] == '\n')) {
      t->auth_offered = true;
    }
    // The final line of a multi-line reply has a space after the code, which ends the EHLO
    // listing.
    if (line[3] == ' ') t->in_ehlo = false;
  }
  // Returning 0 is what libcurl's debug callback must return.
  return 0;
}

// Runs after greeting, STARTTLS and login, before the envelope is sent.
int CheckLogin(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  // Aborting here makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which SendSMTP turns
  // into its own message.
  return t->want_login && !t->auth_offered ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

void InitMailClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status SendSMTP(const SMTPSettings& smtp, std::string_view to, std::string_view message) {
  // Refused before any connection, so a CR or LF cannot add SMTP commands to the envelope.
  if (HasLineBreak(smtp.from) || HasLineBreak(to)) return Fail("smtp: A line must not contain CR or LF");
  const bool login = !smtp.username.empty();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("smtp: failed to start the mail client");
  CURL* h = curl.get();

  std::string host = smtp.host;
  // An IPv6 literal such as ::1 becomes [::1], so the port after the last colon stays unambiguous
  // in the URL.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  const std::string url = "smtp://" + host + ":" + smtp.port;
  std::string rcpt(to);
  std::unique_ptr<curl_slist, SlistDeleter> rcpts(curl_slist_append(nullptr, rcpt.c_str()));
  if (!rcpts) return Fail("smtp: out of memory");

  // t and errbuf are read by callbacks during curl_easy_perform, so they must outlive it; here
  // they are locals of this call.
  Transfer t{.message = message, .want_login = login};
  // Zeroed so that an empty first byte after a failure shows libcurl wrote no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  // STARTTLS whenever the server offers it, with the certificate checked
  // for the host. Credentials for a remote server require TLS.
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   static_cast<long>(login && !IsLocalHost(smtp.host) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (login) {
    curl_easy_setopt(h, CURLOPT_USERNAME, smtp.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, smtp.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, smtp.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // Verbose output is needed for the debug callback to see the dialogue.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, WatchDialogue);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, CheckLogin);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // Checked before the generic branch so a missing AUTH gets its own message rather than libcurl's
  // abort text.
  if (rc == CURLE_ABORTED_BY_CALLBACK && login && !t.auth_offered) {
    return Fail("smtp: server doesn't support AUTH");
  }
  if (rc != CURLE_OK) {
    std::string msg = "smtp: ";
    msg += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(std::move(msg));
  }
  return Ok();
}

std::string PasswordResetLink(std::string_view public_url, std::string_view token) {
  std::string link(public_url);
  link += "/reset-password?token=";
  // QueryEscape turns spaces into '+' and '&' into %26, so the token cannot end or split the
  // query.
  link += http::QueryEscape(token);
  return link;
}

std::string PasswordResetMessage(std::string_view public_url, std::string_view token) {
  std::string msg =
      "Subject: Orventa password reset\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "\r\n"
      "Use this link to reset your Orventa password within 15 minutes:\r\n";
  msg += PasswordResetLink(public_url, token);
  msg += "\r\n";
  return msg;
}

}  // namespace orventa::auth
