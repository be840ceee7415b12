// The blocking HTTP and HTTPS client of the HTTP download, on libcurl: one `HttpClient` per
// transfer (its connection is kept between the transfer's requests), HEAD and streamed GET.
//
// Rules the download relies on:
// - connect time-out and read time-out (no byte received for that long) from the settings;
//   no limit on the whole request, so a large file may take as long as it takes, but a
//   response (headers and body) that receives fewer than the stall limit's bytes within its
//   window fails: "{url}: {stall_text}";
// - its failures are failure::Http (transfer_failure.hpp): the URL as shown, the cause
//   (libcurl's text, the system's error, the time-out, the stall, the status, the refused
//   redirect), the URL first asked for when redirected, and whether the body had begun; a
//   sink's failure comes back as it is;
// - redirects are followed here, not by libcurl, at most 5 in a row, only to http:// and
//   https://, never from https:// to http:// ("{url}: redirect from HTTPS to HTTP refused");
//   the headers of the request (`Authorization` among them) and any user and
//   password written in the URL are never carried to the target of a redirect, whatever its
//   host;
// - a final status of 400 or more is an error: "{url}: status code {n}", followed by
//   " (redirected from {first url})" when the request was redirected;
// - HTTPS verifies the certificate and host name against the system trust store, or against
//   the file named by SSL_CERT_FILE when that is set;
// - every URL in an error text is shown without a user and password;
// - a blank in a URL is sent as "%20" (libcurl would refuse the URL).
//
//   auto client = HttpClient::make({std::chrono::seconds(10), std::chrono::seconds(10)});
//   auto head = client->head(add_basic_auth({url}, item, item.source));
//   auto got = client->get({url}, [&](std::span<const char> chunk) { return sink.write(chunk); });
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qmr-transfer/shown_url.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

inline constexpr std::string_view kHttpUserAgent = "Quillmere Client";
inline constexpr int kMaxRedirects = 5;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // name, value; sent as given
};

// The request with "Authorization: Basic base64(user:password)" added when the item's user
// is not empty (an empty password still sends the user and the colon) and the request goes
// to the scheme, host and port of `login_url`, the source as the operator typed it: a folder
// page that redirects to another server, and the links it holds, never get the login.
HttpRequest add_basic_auth(HttpRequest request, const WorkItem& item, std::string_view login_url);

struct HttpResponse {
  long status = 0;
  std::string url;  // the URL that answered, after redirects (as requested, credentials included)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, values trimmed

  // The value of the first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A response that came whole (libcurl told no error), as the redirect rules above judge it.
struct HttpAnswer {
  std::string_view first_url;  // the URL first asked for, as requested
  std::string_view url;        // the URL that answered, as requested
  int redirects = 0;           // followed before this answer
  long status = 0;
  std::string_view location;  // already resolved against `url` by libcurl; empty when none came
};

struct HttpDone {};  // the answer is the response asked for
struct HttpFollow {
  std::string url;  // the Location, without a user and password
};
using HttpNextStep = std::variant<HttpDone, HttpFollow, failure::Http>;

// Whether the request ends with `answer`, goes on to its Location, or fails (never in the
// body) as the rules above say.
HttpNextStep next_step(const HttpAnswer& answer);

// Receives the body of the final response chunk by chunk (up to 102,400 bytes each); an
// error stops the request and comes back as the request's failure, as it is.
using HttpBodySink = std::function<std::expected<void, TransferFailure>(std::span<const char>)>;

class HttpClient {
 public:
  struct Settings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{10'000};
    StallLimit stall{};
  };

  // Fails only when libcurl cannot give a handle (failure::HttpClientNotMade).
  [[nodiscard]] static std::expected<HttpClient, TransferFailure> make(Settings settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  [[nodiscard]] std::expected<HttpResponse, TransferFailure> head(const HttpRequest& request);
  [[nodiscard]] std::expected<HttpResponse, TransferFailure> get(const HttpRequest& request, const HttpBodySink& sink);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  [[nodiscard]] std::expected<HttpResponse, TransferFailure> perform(const HttpRequest& request,
                                                                     const HttpBodySink* sink);
  std::unique_ptr<State> state_;
};

// "Content-Length": an unsigned 64-bit decimal number, an optional "+" before it, blanks
// around it allowed; anything else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "Last-Modified": an HTTP date in IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year taken within 50
// years of now) or the asctime form ("Sun Nov  6 08:49:37 1994"), blanks around it allowed.
// A date outside the program's date-time range (is_known_time) is unknown.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value);

}  // namespace qmr::transfer
