// Protection of the passwords kept in the configuration file and in exported profiles.
// AES-256-GCM with a random 32-byte key of this user, kept in
// $HOME/.config/qmr-server/secret.key (mode 0600 in a 0700 folder, created on first use).
// The protected form is "qmr1:" followed by base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes). Used by write_job/read_job; the key and the passwords are never logged.
//
//   auto stored = protect_password("s3cret");   // "qmr1:..." (a new nonce every time)
//   unprotect_password(*stored);                // "s3cret"
//   unprotect_password("hand-written");         // "hand-written": no prefix, plain text
//   unprotect_password("qmr1:<other key's>");   // "": cannot be opened here
//
// Tests point HOME at a temporary folder to get a key of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qmr-config/xml.hpp"

namespace qmr::config {

inline constexpr std::string_view kProtectedPrefix = "qmr1:";

// $HOME/.config/qmr-server/secret.key (HOME from the environment, else the user database).
std::filesystem::path secret_key_path();

// True when the value carries the protected form's prefix.
bool is_protected(std::string_view stored);

// The protected form of a non-empty password; an empty password stays empty. Fails when
// the key cannot be read or created.
std::expected<std::string, ConfigError> protect_password(std::string_view password);

// The password back from its stored value: a value without the prefix is the plain
// password; a protected value that cannot be opened (other key, damaged, no key) is "".
std::string unprotect_password(std::string_view stored);

}  // namespace qmr::config
