#pragma once

// How a stored message's attachment is read: as a record of its own (the commands that carry
// attachments) or inside a message of messages.json. Include it where an attachment is read
// through the record codec; codec::ValueCodec finds the table by argument-dependent lookup.

#include "core/record_codec.hpp"
#include "store/attachment.hpp"

#include <type_traits>

namespace pelmor {

// Both forms: the object, or [path, name] and [path, name, isDir].
[[nodiscard]] codec::RecordTable<MessageAttachmentStored> const& record_table(
    std::type_identity<MessageAttachmentStored>);

} // namespace pelmor
