#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmor::platform {

// What went wrong with the OS credential store. The texts are shown and logged as they are.
enum class CredentialFailure {
    no_entry, // "No matching entry found in secure storage"
    platform_failure, // "Platform secure storage failure: <inner error>"
    no_access, // "Couldn't access platform secure storage: <inner error>"
    bad_encoding, // "Data is not UTF-8 encoded"
    invalid, // "Attribute <attribute> is invalid: <reason>"
};

struct CredentialError {
    CredentialFailure kind { CredentialFailure::platform_failure };
    std::string text;
};

// The OS credential store, one generic secret per (service, entry) pair (Windows: the
// Credential Manager, target "<entry>.<service>"; Linux: the Secret Service through libsecret,
// attributes service and username). Every call blocks on the store; a store that does not
// answer within `credential_store_timeout` fails with no_access, so a locked keyring whose
// unlock prompt nobody answers never blocks a caller for longer.
inline constexpr int credential_store_timeout_ms = 5000;

// Checks that an entry can be addressed (names not empty) without touching the store.
[[nodiscard]] std::expected<void, CredentialError> credential_open(std::string_view service, std::string_view entry);

[[nodiscard]] std::expected<std::string, CredentialError> credential_read(
    std::string_view service, std::string_view entry);
[[nodiscard]] std::expected<void, CredentialError> credential_write(
    std::string_view service, std::string_view entry, std::string_view value);
[[nodiscard]] std::expected<void, CredentialError> credential_delete(std::string_view service, std::string_view entry);

} // namespace pelmor::platform
