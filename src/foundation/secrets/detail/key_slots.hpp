#pragma once

#include "foundation/secrets/secret_store.hpp"
#include "foundation/secrets/secrets_file.hpp"

#include <optional>
#include <string>
#include <string_view>

// The API keys of secrets.json that can live in the credential store instead: each key's field,
// the flag that says the store holds it, and its entry name there.
namespace pelmor::detail {

struct KeySlot {
    std::optional<std::string> SecretsFile::*key;
    bool SecretsFile::*flag;
    std::string_view entry;
};

inline constexpr KeySlot key_slots[] = {
    { &SecretsFile::official_api_key, &SecretsFile::keychain_has_official, official_key_entry },
    { &SecretsFile::relay_api_key, &SecretsFile::keychain_has_relay, relay_key_entry },
};

[[nodiscard]] inline bool has_text(std::optional<std::string> const& text)
{
    return text && !text->empty();
}

} // namespace pelmor::detail
