#pragma once

#include <string>

namespace pelmor {

// One file or folder attached to a stored message.
struct MessageAttachmentStored {
    std::string path;
    std::string name;
    bool is_dir = false;

    bool operator==(MessageAttachmentStored const&) const = default;
};

} // namespace pelmor
