#pragma once
// E-mail channels: the message text and its delivery over SMTP through libcurl.
//
// The server address is smtp://host[:port] or smtps://host[:port] (nothing else is spoken).
// On smtp:// the exchange must switch to TLS with STARTTLS unless the channel's security is
// "none" (a relay on the same machine): a server that does not offer STARTTLS is refused
// rather than spoken to in clear. The user name and password, when set, log in after TLS.
// Certificates are verified against the system's roots (plus QM_TEST_EXTRA_CA_FILE, a test
// setting). Limits: connect 5 s, the whole exchange 15 s.
//
// Error texts never carry the password.
//
// Thread-safe: every call uses an easy handle of its own.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/alert.h"

namespace qm::alerts {

// The recipients of a comma (or semicolon) separated list, trimmed, empty entries dropped.
std::vector<std::string> Recipients(std::string_view list);

// Whether `address` is a plain mailbox (local@domain) that cannot break a header.
bool PlainMailbox(std::string_view address);

// The e-mail fields of a channel: server scheme, security, sender and every recipient.
Status ValidateMail(const models::NotificationChannel& c);

// The message as sent after DATA: From, To, Subject (RFC 2047 when not ASCII), Date,
// Message-ID, MIME-Version, Content-Type text/plain UTF-8, 8bit; lines end in CRLF.
std::string MailText(const models::NotificationChannel& c, std::string_view subject,
                     std::string_view body, std::chrono::system_clock::time_point date);

struct MailReceipt {
  long code = 0;  // the server's last reply code (250 when accepted)
};

// Sends one message through the channel's server.
Result<MailReceipt> SendMail(const models::NotificationChannel& c, std::string_view subject,
                             std::string_view body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace qm::alerts
