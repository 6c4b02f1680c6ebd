#pragma once

#include "core/record_codec.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor::detail {

// The codec table of AppSettings, shared by the file reader and the JSON value conversions.
extern codec::RecordTable<AppSettings> const settings_table;

} // namespace pelmor::detail
