#include "foundation/settings/settings_value.hpp"

#include "foundation/settings/detail/settings_table.hpp"

namespace pelmor {

Result<AppSettings> app_settings_from_value(nlohmann::json const& value)
{
    auto settings = codec::read_record(detail::settings_table, value);
    if (!settings)
        return fail(Errc::invalid_argument, settings.error());
    return *settings;
}

std::string app_settings_to_value(AppSettings const& settings)
{
    return codec::to_compact_text(codec::write_record(detail::settings_table, settings));
}

} // namespace pelmor
