#include "foundation/desktop/uri_schemes.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    TEST(UriSchemes, KeepsTheFirstRegistrationInOrder)
    {
        std::string served;
        register_uri_scheme("media", [&](SchemeRequest request, SchemeResponder) { served = "first " + request.path; });
        register_uri_scheme("sbdl", [](SchemeRequest, SchemeResponder) {});
        register_uri_scheme("media", [&](SchemeRequest, SchemeResponder) { served = "second"; });
        auto schemes = registered_uri_schemes();
        ASSERT_EQ(schemes.size(), 2u);
        EXPECT_EQ(schemes[0].first, "media");
        EXPECT_EQ(schemes[1].first, "sbdl");
        schemes[0].second(SchemeRequest { "media://localhost/a", "/a", "GET", {} }, [](SchemeResponse) {});
        EXPECT_EQ(served, "first /a");
    }

} // namespace
} // namespace pelmor
