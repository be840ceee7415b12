// Protection of the passwords kept in the configuration file and in exported profiles.
// AES-256-GCM with a random 32-byte key of this user, kept in
// $HOME/.config/qmr-server/secret.key (mode 0600 in a 0700 folder, created on first use).
// The protected form is "qmr1:" followed by base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes). Used by write_job/read_job; the key and the passwords are never logged.
//
//   auto stored = protect_password("s3cret");   // "qmr1:..." (a new nonce every time)
//   open_password(*stored);                     // "s3cret"
//   open_password("hand-written");              // "hand-written": no prefix, plain text
//   open_password("qmr1:<other key's>");        // none: cannot be opened here
//
// A value that cannot be opened is never a reason to drop it: the configuration keeps it
// as its protected text (read_job), so the right key brought back opens it again. For the
// same reason no new key is made while such values exist (may_create_key), and the key
// file is never replaced: a missing, truncated or linked key file is reported, not mended.
// The key file is opened without following a symbolic link; one that group or others can
// read is still used, and take_key_warning() hands its path out once for the service log.
//
// Tests point HOME at a temporary folder to get a key of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-config/xml.hpp"

namespace qmr::config {

inline constexpr std::string_view kProtectedPrefix = "qmr1:";

// $HOME/.config/qmr-server/secret.key (HOME from the environment, else the user database).
std::filesystem::path secret_key_path();

// True when the value carries the protected form's prefix.
bool is_protected(std::string_view stored);

// The protected form of a non-empty password; an empty password stays empty. A missing
// key file is created first, unless may_create_key is false. Fails with a
// ConfigError::Key whose text names the key file when there is no usable key.
[[nodiscard]] std::expected<std::string, ConfigError> protect_password(std::string_view password,
                                                                       bool may_create_key = true);

// The password back from its stored value: a value without the prefix is the plain
// password; a protected value that cannot be opened (other key, damaged, no key) is none.
std::optional<std::string> open_password(std::string_view stored);

// The key file's path, once, after a key was read from a file that group or others can
// read; none otherwise and on every later call for that file.
std::optional<std::filesystem::path> take_key_warning();

}  // namespace qmr::config
