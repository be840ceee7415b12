#include "qmr-transfer/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>


#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/http/url.hpp"
#include "qmr-transfer/http/url_resolution.hpp"
#include "qmr-transfer/stall_guard.hpp"

namespace qmr::transfer {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) { return domain::trim_ascii(s, domain::kAsciiBlanks); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpRequest add_basic_auth(HttpRequest request, const WorkItem& item, std::string_view login_url) {
  if (!item.user.empty() && same_origin(request.url, login_url)) {
    request.headers.emplace_back("Authorization", "Basic " + domain::base64_encode(item.user + ":" + item.password));
  }
  return request;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (domain::equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

namespace {

// A cursor over the date text; each reader consumes exactly what it accepts.
struct DateReader {
  std::string_view s;

  bool literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  std::optional<int> digits(std::size_t count) {
    if (s.size() < count) return std::nullopt;
    int n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    s.remove_prefix(count);
    return n;
  }
  // One of the names, matched exactly (HTTP dates are case-sensitive); returns its index.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // "HH:MM:SS"
  std::optional<std::chrono::seconds> time_of_day() {
    auto h = digits(2);
    if (!h || !literal(":")) return std::nullopt;
    auto m = digits(2);
    if (!m || !literal(":")) return std::nullopt;
    auto sec = digits(2);
    if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    // A leap second is read as the last second of its minute.
    return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(std::min(*sec, 59));
  }
};

constexpr std::array<std::string_view, 7> kShortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::chrono::sys_seconds> make_date(int year, int month0, int day, std::chrono::seconds tod) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month0 + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const sys_seconds at = sys_days(ymd) + tod;
  // A date the program's date-time cannot hold (1601, 9999) is no time at all.
  if (!is_known_time(at)) return std::nullopt;
  return at;
}

struct GmtDate {
  int day = 0;
  int month0 = 0;
  int year = 0;  // as written: four digits or two
  std::chrono::seconds tod{};
};

// The two forms that end in " GMT" differ only in their names of days, the separator around
// the month and the digits of the year.
std::optional<GmtDate> gmt_date(DateReader r, const std::array<std::string_view, 7>& day_names,
                                std::string_view separator, std::size_t year_digits) {
  if (!r.name(day_names) || !r.literal(", ")) return std::nullopt;
  auto day = r.digits(2);
  if (!day || !r.literal(separator)) return std::nullopt;
  auto month = r.name(kMonths);
  if (!month || !r.literal(separator)) return std::nullopt;
  auto year = r.digits(year_digits);
  if (!year || !r.literal(" ")) return std::nullopt;
  auto tod = r.time_of_day();
  if (!tod || !r.literal(" GMT") || !r.s.empty()) return std::nullopt;
  return GmtDate{*day, *month, *year, *tod};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imf_fixdate(DateReader r) {
  auto d = gmt_date(r, kShortDays, " ", 4);
  if (!d) return std::nullopt;
  return make_date(d->year, d->month0, d->day, d->tod);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> rfc850_date(DateReader r) {
  auto d = gmt_date(r, kLongDays, "-", 2);
  if (!d) return std::nullopt;
  // A two-digit year more than 50 years ahead of now stands for the century before.
  using namespace std::chrono;
  int this_year = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
  int year = this_year / 100 * 100 + d->year;
  if (year > this_year + 50) year -= 100;
  return make_date(year, d->month0, d->day, d->tod);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> asctime_date(DateReader r) {
  if (!r.name(kShortDays) || !r.literal(" ")) return std::nullopt;
  auto month = r.name(kMonths);
  if (!month || !r.literal(" ")) return std::nullopt;
  std::optional<int> day;
  if (r.literal(" ")) {
    day = r.digits(1);
  } else {
    day = r.digits(2);
  }
  if (!day || !r.literal(" ")) return std::nullopt;
  auto tod = r.time_of_day();
  if (!tod || !r.literal(" ")) return std::nullopt;
  auto year = r.digits(4);
  if (!year || !r.s.empty()) return std::nullopt;
  return make_date(*year, *month, *day, *tod);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value) {
  DateReader r{trim(value)};
  if (auto t = imf_fixdate(r)) return t;
  if (auto t = rfc850_date(r)) return t;
  return asctime_date(r);
}

namespace {

// The answers that send the client on to their Location.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The failure of a request to `url`; one met after a redirect also names the URL first asked
// for, which is the one the operator wrote.
failure::Http request_failure(std::string_view url, failure::HttpCause cause, int redirects,
                              std::string_view first_url, bool in_body = false) {
  return failure::Http{url_without_credentials(url), std::move(cause),
                       redirects > 0 ? url_without_credentials(first_url) : std::string(), in_body};
}

}  // namespace

HttpNextStep next_step(const HttpAnswer& answer) {
  auto fail = [&](failure::HttpCause cause) {
    return request_failure(answer.url, std::move(cause), answer.redirects, answer.first_url);
  };
  if (is_redirect(answer.status)) {
    if (answer.location.empty()) return fail(failure::NoLocation{answer.status});
    if (answer.redirects >= kMaxRedirects) return fail(failure::TooManyRedirects{kMaxRedirects});
    std::string target = url_without_credentials(answer.location);
    if (!is_http_url(target)) return fail(failure::RedirectRefused::not_http);
    // What was asked for over TLS never arrives in clear text, read or altered on the way.
    if (domain::starts_with_ignoring_ascii_case(answer.url, "https://") &&
        domain::starts_with_ignoring_ascii_case(target, "http://")) {
      return fail(failure::RedirectRefused::https_to_http);
    }
    return HttpFollow{std::move(target)};
  }
  if (answer.status >= 400) return fail(failure::StatusCode{answer.status});
  return HttpDone{};
}

// ---------------------------------------------------------------------------------------
// The client. One easy handle per client, so that the requests of one transfer share the
// connection; every request sets the options that differ between HEAD and GET.

struct HttpClient::State {
  CURL* curl = nullptr;
  Settings settings;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Per request:
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  const HttpBodySink* sink = nullptr;
  bool to_sink = false;         // the body of this response goes to the sink
  bool status_checked = false;  // to_sink was decided for this response
  std::optional<TransferFailure> sink_error;
  bool timed_out = false;
  bool stalled = false;
  int socket_error = 0;  // errno of a socket that could not be made
  Clock::time_point last_activity;
  StallGuard stall;

  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Points the handle at the next request and forgets what the last response left behind.
  void start_request(std::string_view url, curl_slist* request_headers, const HttpBodySink* body_sink) {
    // libcurl keeps its own copy of the URL.
    curl_easy_setopt(curl, CURLOPT_URL, wire_url(url).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request_headers);
    if (body_sink) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    status = 0;
    headers.clear();
    sink = body_sink;
    to_sink = false;
    status_checked = false;
    sink_error.reset();
    timed_out = false;
    stalled = false;
    socket_error = 0;
    error_buffer[0] = '\0';
    last_activity = Clock::now();
    stall.restart(last_activity);
  }

  // Why libcurl ended the request with `code`.
  failure::HttpCause failure_cause(CURLcode code) const {
    if (timed_out) return failure::NoDataReceived{settings.read_timeout};
    if (stalled) return failure::Stalled{settings.stall};
    // libcurl calls a socket it could not make a failed connect; the system's reason (out
    // of descriptors) is what the operator needs to see.
    if (code == CURLE_COULDNT_CONNECT && socket_error != 0) return std::error_code(socket_error, std::system_category());
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // What came from the server, headers and body alike, for the stall window.
  void received(std::size_t n) {
    last_activity = Clock::now();
    (void)stall.received(n, last_activity);  // a stall is told at the next progress call
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    std::string_view line(data, size * count);
    self->received(line.size());
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx, or the final one): only its headers count.
      self->headers.clear();
      self->status_checked = false;
      auto blank = line.find(' ');
      long code = 0;
      if (blank != std::string_view::npos) {
        auto digits = line.substr(blank + 1);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
      self->status = code;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    std::size_t n = size * count;
    self->received(n);
    if (!self->status_checked) {
      self->status_checked = true;
      // The body of a redirect or of an error is not the file: it is dropped.
      self->to_sink = self->sink != nullptr && self->status < 400 && !is_redirect(self->status);
    }
    if (!self->to_sink || n == 0) return n;
    auto written = (*self->sink)(std::span<const char>(data, n));
    if (!written) {
      self->sink_error = std::move(written.error());
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // libcurl has no read time-out of its own: the request is ended when nothing arrived for
  // the read time-out since the connection stood (the connect time-out covers the time
  // before that, TLS handshake included). Nor is its low-speed limit (a rate over the last
  // few seconds) the stall rule that the FTP client keeps: the stall window also starts when
  // the connection stands, and is looked at here, which libcurl calls at least once a second
  // while nothing arrives.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<State*>(user);
    auto now = Clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(self->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
      self->last_activity = now;
      self->stall.restart(now);
      return 0;
    }
    if (now - self->last_activity >= self->settings.read_timeout) {
      self->timed_out = true;
      return 1;
    }
    if (self->stall.stalled(now)) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }

  static curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) static_cast<State*>(data)->socket_error = errno;
    return fd;
  }
};

std::expected<HttpClient, TransferFailure> HttpClient::make(Settings settings) {
  global_init();
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->stall = StallGuard(settings.stall);
  state->curl = curl_easy_init();
  if (!state->curl) return std::unexpected(failure::HttpClientNotMade{});
  CURL* c = state->curl;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->error_buffer);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &State::open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, state.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kHttpUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102'400L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, state.get());
  return HttpClient(std::move(state));
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransferFailure> HttpClient::head(const HttpRequest& request) {
  return perform(request, nullptr);
}

std::expected<HttpResponse, TransferFailure> HttpClient::get(const HttpRequest& request, const HttpBodySink& sink) {
  return perform(request, &sink);
}

namespace {

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [name, value] : fields) {
      curl_slist* next = curl_slist_append(list, (name + ": " + value).c_str());
      if (!next) return false;
      list = next;
    }
    return true;
  }
};

}  // namespace

std::expected<HttpResponse, TransferFailure> HttpClient::perform(const HttpRequest& request, const HttpBodySink* sink) {
  State& st = *state_;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    HeaderList headers;
    // The request's own headers go to the URL first asked for only.
    if (redirects == 0 && !headers.add(request.headers)) {
      return std::unexpected(failure::OutOfMemory{});
    }
    st.start_request(url, headers.list, sink);
    const CURLcode code = curl_easy_perform(st.curl);
    curl_easy_setopt(st.curl, CURLOPT_HTTPHEADER, nullptr);

    if (st.sink_error) return std::unexpected(std::move(*st.sink_error));
    if (code != CURLE_OK) {
      // A failure after the final response began is a failure to read its body.
      return std::unexpected(request_failure(url, st.failure_cause(code), redirects, request.url, st.to_sink));
    }

    long status = 0;
    curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;  // resolved against the URL by libcurl
    curl_easy_getinfo(st.curl, CURLINFO_REDIRECT_URL, &location);
    auto next = next_step({request.url, url, redirects, status, location ? location : ""});
    if (auto* refused = std::get_if<failure::Http>(&next)) return std::unexpected(std::move(*refused));
    if (auto* follow = std::get_if<HttpFollow>(&next)) {
      url = std::move(follow->url);
      continue;
    }
    return HttpResponse{status, std::move(url), std::move(st.headers)};
  }
}

}  // namespace qmr::transfer
