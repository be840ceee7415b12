#include "qmr-engine/watchdog.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/thread_name.hpp"

namespace qmr::engine {

namespace detail {

// The state the client and its resolver thread share; every member under `mutex`. The
// thread is started by the first name wanted and ends when the client goes (`stop`), at
// the latest when the lookup it is inside returns.
struct WatchdogResolver {
  std::mutex mutex;
  std::condition_variable wanted;    // to the thread: a new name, or stop
  std::condition_variable answered;  // to the host: a lookup of the current name ended
  std::string name;                  // the name to look up; empty: none
  std::uint64_t generation = 0;      // grows with every new name
  std::optional<std::uint32_t> address;
  bool answered_once = false;  // a lookup of `name` has ended since it was wanted
  bool stop = false;
  bool thread_running = false;
  WatchdogLookup lookup = &lookup_ipv4;
  std::chrono::milliseconds refresh{2000};
};

}  // namespace detail

namespace {

constexpr auto kFirstAnswerWait = std::chrono::milliseconds(50);

void resolver_main(std::shared_ptr<detail::WatchdogResolver> core) {
  std::unique_lock lock(core->mutex);
  while (!core->stop) {
    if (core->name.empty()) {
      core->wanted.wait(lock, [&] { return core->stop || !core->name.empty(); });
      continue;
    }
    const auto name = core->name;
    const auto generation = core->generation;
    const auto lookup = core->lookup;
    lock.unlock();
    auto found = lookup(name);
    lock.lock();
    if (generation != core->generation) continue;  // the name changed meanwhile: look that one up
    core->address = found;                         // a name that no longer resolves has no address
    core->answered_once = true;
    core->answered.notify_all();
    core->wanted.wait_for(lock, core->refresh, [&] { return core->stop || generation != core->generation; });
  }
}

// Wants `name` from now on; starts the thread if none runs. A thread that cannot be
// created leaves the name without an address until a later send tries again: the
// watchdog never disturbs the engine.
void want_name(const std::shared_ptr<detail::WatchdogResolver>& core, const std::string& name) {
  std::lock_guard lock(core->mutex);
  if (name != core->name) {
    core->name = name;
    ++core->generation;
    core->address.reset();
    core->answered_once = false;
    core->wanted.notify_all();
  }
  if (core->thread_running || name.empty()) return;
  try {
    std::thread([core] {
      posix::set_thread_name("qmr-watchdog");
      resolver_main(core);
    }).detach();
    core->thread_running = true;
  } catch (const std::system_error&) {}
}

// The first IPv4 address getaddrinfo gives for `name` with `flags` added to its hints.
std::optional<std::uint32_t> first_ipv4(const std::string& name, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return std::nullopt;
  }
  const auto value = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return value;
}

// A numeric IPv4 address, read without asking any name server.
std::optional<std::uint32_t> numeric_ipv4(const std::string& address) { return first_ipv4(address, AI_NUMERICHOST); }

constexpr std::string_view kApplication = "QUILLMERE";
constexpr std::string_view kChannelName = "Quillmere";

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!domain::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::uint32_t> lookup_ipv4(const std::string& name) {
  // Only IPv4 addresses can be reached from the IPv4 socket, so only those are asked for:
  // a name such as "localhost" that also has an IPv6 address still reaches its IPv4 one.
  return first_ipv4(name, 0);
}

std::string machine_name() {
  if (auto name = unicode_env("COMPUTERNAME")) return *name;
  if (auto name = unicode_env("HOSTNAME")) return *name;
  return {};
}

WatchdogClient::WatchdogClient(std::string instance, std::string command_line, std::string version)
    : instance_(std::move(instance)),
      command_line_(std::move(command_line)),
      version_(std::move(version)),
      machine_(machine_name()),
      resolver_(std::make_shared<detail::WatchdogResolver>()) {}

WatchdogClient::~WatchdogClient() {
  close_socket();
  if (resolver_) {
    std::lock_guard lock(resolver_->mutex);
    resolver_->stop = true;
    resolver_->wanted.notify_all();
  }
}

WatchdogClient::WatchdogClient(WatchdogClient&& other) noexcept
    : settings_(std::move(other.settings_)),
      instance_(std::move(other.instance_)),
      command_line_(std::move(other.command_line_)),
      version_(std::move(other.version_)),
      machine_(std::move(other.machine_)),
      queued_(std::move(other.queued_)),
      last_status_(other.last_status_),
      socket_(std::move(other.socket_)),
      resolver_(std::move(other.resolver_)) {}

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
    socket_ = std::move(other.socket_);
    std::swap(resolver_, other.resolver_);  // ours is stopped when `other` goes
  }
  return *this;
}

void WatchdogClient::set_lookup(WatchdogLookup lookup, std::chrono::milliseconds refresh) {
  if (!resolver_) resolver_ = std::make_shared<detail::WatchdogResolver>();
  std::lock_guard lock(resolver_->mutex);
  resolver_->lookup = std::move(lookup);
  resolver_->refresh = refresh;
}

std::optional<std::uint32_t> WatchdogClient::target_address() {
  if (auto numeric = numeric_ipv4(settings_.address)) return numeric;
  if (!resolver_) resolver_ = std::make_shared<detail::WatchdogResolver>();
  want_name(resolver_, settings_.address);
  std::unique_lock lock(resolver_->mutex);
  // Only the first lookup of a new name is waited for, and briefly: a name in the hosts
  // file or behind a working name server is known by then, so the first datagram after a
  // change (the STATUS at start-up) is not lost; a silent name server costs 50 ms a send
  // until its first lookup gives up.
  if (!resolver_->answered_once) {
    resolver_->answered.wait_for(lock, kFirstAnswerWait, [&] { return resolver_->answered_once; });
  }
  return resolver_->address;
}

void WatchdogClient::close_socket() { socket_.reset(); }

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
  if (const auto status = domain::trim_ascii(status_text, domain::kAsciiBlanks); !status.empty()) {
    value += ' ';
    value += status;
  }
  std::string text = "/COMMAND:STATUS";
  for (const auto& part :
       {quoted("/FROM_APPLICATION:", kApplication), quoted("/MACHINEFROM:", machine_),
        command_line_.empty() ? std::string() : quoted("/CMDLINE:", command_line_), quoted("/CH:", channel()),
        quoted("/CHN:", channel_name()), quoted("/LABEL:", settings_.label), quoted("/VALUE:", value)}) {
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
  // A name is looked up from now on, so that the first datagram finds its address; the
  // lookups stop while nothing would be sent.
  const bool sends = active() && !settings_.address.empty() && settings_.port != 0 &&
                     settings_.address.find('\0') == std::string::npos;
  if (resolver_) want_name(resolver_, sends && !numeric_ipv4(settings_.address) ? settings_.address : "");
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
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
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
  if (!socket_.is_open()) {
    posix::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      return;  // the next send tries again
    socket_ = std::move(fd);
  }

  const auto address = target_address();
  if (!address) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings_.port);
  to.sin_addr.s_addr = *address;
  const std::size_t size = datagram.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : datagram.size();
  (void)::sendto(socket_.get(), datagram.data(), size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace qmr::engine
