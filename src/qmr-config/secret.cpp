#include "qmr-config/secret.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"

namespace qmr::config {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Faults of the key file that are not system errors; their texts never show the key.
enum class SecretFault { bad_key_file = 1, no_home, crypto };

class SecretCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qmr-secret"; }
  std::string message(int value) const override {
    switch (static_cast<SecretFault>(value)) {
      case SecretFault::bad_key_file:
        return "the file does not hold a key of 32 bytes";
      case SecretFault::no_home:
        return "no home folder for the password key file";
      case SecretFault::crypto:
        return "the password could not be protected";
    }
    return "password protection failure";
  }
};

std::error_code make_error(SecretFault fault) {
  static const SecretCategory category;
  return {static_cast<int>(fault), category};
}

// ---- the key file ----

// Set when a key was read from a file that group or others can read; taken once.
std::mutex warning_mutex;
std::optional<std::filesystem::path> pending_warning;
std::optional<std::filesystem::path> warned_for;

// What tells one key file from another at the same name: a key put back, or replaced,
// while the program runs is read anew.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// Reads the key; ENOENT when the file does not exist. A link is refused (ELOOP) rather
// than followed to a file someone else chose; open_regular_file keeps a FIFO planted at the
// name from stopping the caller, and anything but a regular file is no key.
std::expected<Key, std::error_code> read_key(const std::filesystem::path& path, FileId& id) {
  auto file = posix::open_regular_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A folder at the name is no key file, like anything else that is not a regular file.
  if (!file && file.error() == std::errc::is_a_directory) return std::unexpected(posix::not_regular_file());
  if (!file) return std::unexpected(file.error());
  const struct stat& st = file->status;
  id = file_id(st);
  // One byte more than a key: a longer file is no key file.
  std::array<unsigned char, kKeySize + 1> bytes{};
  const auto got = posix::read_full(file->fd.get(), bytes.data(), bytes.size());
  Key key{};
  std::copy_n(bytes.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!got) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(got.error());
  }
  if (*got != kKeySize) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(make_error(SecretFault::bad_key_file));
  }
  // Still used: refusing it would stop every run that needs a password. Said once.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::lock_guard lock(warning_mutex);
    if (warned_for != path) {
      warned_for = path;
      pending_warning = path;
    }
  }
  return key;
}

// Creates the key file with a new random key unless another process got there first; the
// file appears whole or not at all (written aside, then linked into place).
std::expected<void, std::error_code> create_key(const std::filesystem::path& path) {
  using posix::retry_interrupted;
  const posix::SystemCalls& sys = posix::real_calls();
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (retry_interrupted(sys.mkdirat, AT_FDCWD, folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(posix::system_error());

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return std::unexpected(make_error(SecretFault::crypto));
  const std::filesystem::path aside = folder / fmt::format(".secret.key.{}.tmp", ::getpid());
  std::error_code failure;
  {
    auto fd = posix::open_retrying(aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600, sys);
    if (!fd) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(fd.error());
    }
    const auto written =
        posix::write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), sys);
    if (!written) failure = written.error();
    if (!failure && retry_interrupted(sys.fsync, fd->get()) != 0) failure = posix::system_error();
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (!failure && retry_interrupted(sys.link, aside.c_str(), path.c_str()) != 0 && errno != EEXIST)
    failure = posix::system_error();
  (void)retry_interrupted(sys.unlink, aside.c_str());
  if (failure) return std::unexpected(failure);
  if (auto dir = posix::open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, sys))
    (void)retry_interrupted(sys.fsync, dir->get());
  return {};
}

// The key, read once and kept while HOME and the file stay the same (tests and tools change
// HOME; a user may put the right key back). A look at the file's identity is all a lookup
// costs, because a save may protect many new passwords at once.
struct CachedKey {
  std::optional<std::string> home;  // the value of HOME it was read under
  FileId id;
  Key key{};
};
std::mutex key_mutex;
std::optional<CachedKey> cached_key;

std::optional<std::string> home_variable() {
  const char* value = std::getenv("HOME");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::expected<Key, std::error_code> get_key(bool create) {
  std::lock_guard lock(key_mutex);
  std::optional<std::string> home = home_variable();
  const std::filesystem::path path = secret_key_path();
  if (path.empty()) return std::unexpected(make_error(SecretFault::no_home));
  struct stat st {};
  if (cached_key && cached_key->home == home &&
      posix::retry_interrupted(posix::real_calls().fstatat, AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      file_id(st) == cached_key->id) {
    return cached_key->key;
  }
  if (cached_key) OPENSSL_cleanse(cached_key->key.data(), cached_key->key.size());
  cached_key.reset();
  FileId id;
  auto key = read_key(path, id);
  if (!key && key.error() == std::errc::no_such_file_or_directory && create) {
    if (auto created = create_key(path); !created) return std::unexpected(created.error());
    key = read_key(path, id);
  }
  if (!key) return std::unexpected(key.error());
  cached_key.emplace(CachedKey{std::move(home), id, *key});
  return key;
}

// Fetched once: an implicit fetch by name on every call costs more than the encryption.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Nonces: a random 96-bit starting point per process, then counted up by one for each
// protection. Distinct within the process by construction and, with random starting
// points, across processes as well; one random draw in place of one per password keeps a
// save of thousands of passwords cheap.
bool next_nonce(unsigned char* nonce) {
  static std::mutex mutex;
  static std::array<unsigned char, kNonceSize> current{};
  static bool seeded = false;
  std::lock_guard lock(mutex);
  if (!seeded) {
    if (RAND_bytes(current.data(), static_cast<int>(current.size())) != 1) return false;
    seeded = true;
  }
  for (std::size_t i = current.size(); i-- > 0;) {
    if (++current[i] != 0) break;
  }
  std::copy(current.begin(), current.end(), nonce);
  return true;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::filesystem::path secret_key_path() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
    home = value;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config" / "qmr-server" / "secret.key";
}

bool is_protected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

std::expected<std::string, ConfigError> protect_password(std::string_view password, bool may_create_key) {
  if (password.empty()) return std::string();
  auto key = get_key(may_create_key);
  if (!key) {
    const auto path = secret_key_path();
    if (path.empty()) {
      return std::unexpected(
          ConfigError::key(fmt::format("the password cannot be protected: {}", key.error().message())));
    }
    if (!may_create_key && key.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(ConfigError::key(
          fmt::format("the password cannot be protected: the key file {} does not exist, and no new key is made "
                      "while stored passwords cannot be opened with it",
                      path.string())));
    }
    return std::unexpected(
        ConfigError::key(fmt::format("the password cannot be protected: the key file {} cannot be used ({})",
                                     path.string(), key.error().message())));
  }

  std::vector<unsigned char> blob(kNonceSize + password.size() + kTagSize);
  unsigned char* nonce = blob.data();
  unsigned char* cipher = blob.data() + kNonceSize;
  unsigned char* tag = cipher + password.size();
  bool ok = next_nonce(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // 12 bytes is the cipher's default nonce length.
  ok = ok && ctx && aes_256_gcm() != nullptr &&
       EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key->data(), nonce, nullptr) == 1 &&
       EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(password.data()),
                         static_cast<int>(password.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return std::unexpected(ConfigError::io(make_error(SecretFault::crypto)));
  return std::string(kProtectedPrefix) +
         domain::base64_encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

std::optional<std::string> open_password(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  auto blob = domain::base64_decode(stored.substr(kProtectedPrefix.size()));
  if (!blob || blob->size() < kNonceSize + kTagSize) return std::nullopt;
  auto key = get_key(false);
  if (!key) return std::nullopt;

  const std::size_t size = blob->size() - kNonceSize - kTagSize;
  auto* nonce = reinterpret_cast<unsigned char*>(blob->data());
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + size;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok = ctx && aes_256_gcm() != nullptr &&
                  EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key->data(), nonce, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // A wrong key or a damaged value: nothing of the half-decrypted text may be kept.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::optional<std::filesystem::path> take_key_warning() {
  std::lock_guard lock(warning_mutex);
  return std::exchange(pending_warning, std::nullopt);
}

}  // namespace qmr::config
