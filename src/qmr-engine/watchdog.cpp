#include "qmr-engine/watchdog.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "qmr-domain/utf8.hpp"
#include "qmr-engine/joblog.hpp"

namespace qmr::engine {

namespace {

constexpr std::string_view kApplication = "QUILLMERE";
constexpr std::string_view kChannelName = "Quillmere";

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (domain::utf8_lossy(text) != text) return std::nullopt;  // not valid UTF-8
  return text;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string machine_name() {
  if (auto name = unicode_env("COMPUTERNAME")) return *name;
  if (auto name = unicode_env("HOSTNAME")) return *name;
  return {};
}

WatchdogClient::WatchdogClient(std::string instance, std::string command_line, std::string version)
    : instance_(std::move(instance)),
      command_line_(std::move(command_line)),
      version_(std::move(version)),
      machine_(machine_name()) {}

WatchdogClient::~WatchdogClient() { close_socket(); }

WatchdogClient::WatchdogClient(WatchdogClient&& other) noexcept
    : settings_(std::move(other.settings_)),
      instance_(std::move(other.instance_)),
      command_line_(std::move(other.command_line_)),
      version_(std::move(other.version_)),
      machine_(std::move(other.machine_)),
      queued_(std::move(other.queued_)),
      last_status_(other.last_status_),
      socket_(std::exchange(other.socket_, -1)) {}

WatchdogClient& WatchdogClient::operator=(WatchdogClient&& other) noexcept {
  if (this != &other) {
    close_socket();
    settings_ = std::move(other.settings_);
    instance_ = std::move(other.instance_);
    command_line_ = std::move(other.command_line_);
    version_ = std::move(other.version_);
    machine_ = std::move(other.machine_);
    queued_ = std::move(other.queued_);
    last_status_ = other.last_status_;
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

void WatchdogClient::close_socket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

std::string WatchdogClient::quoted(std::string_view key, std::string_view value) const {
  return fmt::format("\"{}{}\"", key, value);
}

std::string WatchdogClient::channel() const {
  if (instance_.empty()) return fmt::format("{}-{}", kApplication, machine_);
  return fmt::format("{}-{}-{}", kApplication, instance_, machine_);
}

std::string WatchdogClient::channel_name() const {
  if (instance_.empty()) return std::string(kChannelName);
  return fmt::format("{} ({})", kChannelName, instance_);
}

std::string WatchdogClient::status_message(std::string_view status_text) const {
  std::string value = fmt::format("\"/VRN:{}\" /PID:{}", version_, ::getpid());
  if (const auto status = trim_space(status_text); !status.empty()) {
    value += ' ';
    value += status;
  }
  std::string text = "/COMMAND:STATUS";
  for (const auto& part : {quoted("/FROM_APPLICATION:", kApplication), quoted("/MACHINEFROM:", machine_),
                           command_line_.empty() ? std::string() : quoted("/CMDLINE:", command_line_),
                           quoted("/CH:", channel()), quoted("/CHN:", channel_name()),
                           quoted("/LABEL:", settings_.label), quoted("/VALUE:", value)}) {
    if (part.empty()) continue;
    text += ' ';
    text += part;
  }
  return text;
}

void WatchdogClient::apply(const config::WatchdogSettings& settings) {
  if (active() && !(settings.enabled && !settings.label.empty())) send_exit();
  if (settings.address != settings_.address || settings.port != settings_.port) close_socket();
  settings_ = settings;
}

void WatchdogClient::tick(Instant instant, std::string_view status_text) {
  if (!active() || settings_.interval == 0) {
    queued_.clear();
    return;
  }
  bool due = !last_status_;
  if (last_status_) {
    // A clock that went back counts as no time passed.
    const auto elapsed = instant > *last_status_ ? instant - *last_status_ : Instant::duration::zero();
    const auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    due = elapsed_ms >= settings_.interval;
  }
  if (due) {
    send(status_message(status_text));
    last_status_ = instant;  // also when nothing left: the next attempt waits a whole interval
  }
  auto queued = std::exchange(queued_, {});
  for (const auto& datagram : queued) send(datagram);
}

void WatchdogClient::queue(std::string_view command_text) {
  if (!active()) return;
  queued_.push_back(fmt::format("{} {} {} {} {} {}", quoted("/FROM_APPLICATION:", kApplication),
                                quoted("/MACHINEFROM:", machine_), quoted("/CH:", channel()),
                                quoted("/CHN:", channel_name()), quoted("/LABEL:", settings_.label), command_text));
}

void WatchdogClient::send_exit() {
  if (!active()) return;
  send(fmt::format("/COMMAND:EXIT {} {} {} {}", quoted("/FROM_APPLICATION:", kApplication),
                   quoted("/MACHINEFROM:", machine_), quoted("/CHN:", channel_name()),
                   quoted("/LABEL:", settings_.label)));
}

void WatchdogClient::send(std::string_view datagram) {
  if (settings_.address.empty() || settings_.port == 0) return;
  // A NUL would cut the name short and send to another host than the one shown.
  if (settings_.address.find('\0') != std::string::npos) return;
  if (socket_ < 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      return;  // the next send tries again
    }
    socket_ = fd;
  }

  // Resolved at every send, so that a name whose address changed is followed. Only IPv4
  // addresses can be reached from the IPv4 socket, so only those are asked for: a name
  // such as "localhost" that also has an IPv6 address still reaches its IPv4 one.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const auto port = std::to_string(settings_.port);
  if (::getaddrinfo(settings_.address.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return;
  }
  const std::size_t size = datagram.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : datagram.size();
  (void)::sendto(socket_, datagram.data(), size, MSG_NOSIGNAL, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
}

}  // namespace qmr::engine
