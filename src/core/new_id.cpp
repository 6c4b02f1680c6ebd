#include "core/new_id.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace pelmor {

Result<std::string> new_uuid_v4()
{
    try {
        // random_generator draws from the system's source (getrandom, BCryptGenRandom).
        boost::uuids::random_generator generate;
        return boost::uuids::to_string(generate());
    } catch (std::exception const& e) {
        return fail(Errc::io, std::string("random source: ") + e.what());
    }
}

} // namespace pelmor
