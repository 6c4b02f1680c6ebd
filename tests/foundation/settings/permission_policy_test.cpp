#include "foundation/settings/permission_policy.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

    TEST(PermissionPolicy, SpellingsMapToPolicies)
    {
        struct Case {
            char const* text;
            PermissionPolicy policy;
        };
        Case const cases[] = {
            { "ask", PermissionPolicy::ask },
            { "  ASK \t", PermissionPolicy::ask },
            { "", PermissionPolicy::ask },
            { "default", PermissionPolicy::ask },
            { "allow once", PermissionPolicy::ask },
            { "whatever", PermissionPolicy::ask },
            { "allow_once", PermissionPolicy::allow_once },
            { "Allow-Once", PermissionPolicy::allow_once },
            { "allow__once", PermissionPolicy::allow_once },
            { "a-l-l-o-w-o-n-c-e", PermissionPolicy::allow_once },
            { "allowonce", PermissionPolicy::allow_once },
            { "allow_for_session", PermissionPolicy::allow_for_session },
            { "allowSession", PermissionPolicy::allow_for_session },
            { "auto", PermissionPolicy::automatic },
            { "\u3000auto\u00a0", PermissionPolicy::automatic },
            { "dont_ask", PermissionPolicy::dont_ask },
            { "dontAsk", PermissionPolicy::dont_ask },
            { "accept_edits", PermissionPolicy::accept_edits },
            { "acceptEdits", PermissionPolicy::accept_edits },
            { "deny", PermissionPolicy::deny },
            { "always_approve", PermissionPolicy::always_approve },
            { "yolo", PermissionPolicy::always_approve },
            { "always", PermissionPolicy::always_approve },
            { "bypassPermissions", PermissionPolicy::always_approve },
        };
        for (auto const& c : cases)
            EXPECT_EQ(parse_permission_policy(c.text), c.policy) << c.text;
    }

    TEST(PermissionPolicy, CanonicalTextsReadBackAsThemselves)
    {
        for (int code = 0; code < 8; ++code) {
            auto policy = static_cast<PermissionPolicy>(code);
            EXPECT_EQ(parse_permission_policy(permission_policy_name(policy)), policy);
        }
        EXPECT_EQ(permission_policy_name(PermissionPolicy::automatic), "auto");
    }

} // namespace
} // namespace pelmor
