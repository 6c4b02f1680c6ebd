// Desktop notifications of the page, shown through GApplication: the request to the
// notification service goes out asynchronously, so a desktop without one (or a slow one)
// never holds up the window. A click comes back as an application action and reaches the
// page as the notification's click.
#include "shell/shell_state.hpp"

#include <map>
#include <string>

namespace pelmor::shell {

namespace {
    // Shown notifications by their id, each holding a reference until WebKit closes it.
    std::map<std::string, WebKitNotification*>& shown()
    {
        static std::map<std::string, WebKitNotification*> list;
        return list;
    }

    std::string id_of(WebKitNotification* notification)
    {
        return "page-" + std::to_string(webkit_notification_get_id(notification));
    }

    void on_closed(WebKitNotification* notification, gpointer)
    {
        auto id = id_of(notification);
        auto found = shown().find(id);
        if (found == shown().end())
            return;
        if (state().gtk_app)
            g_application_withdraw_notification(G_APPLICATION(state().gtk_app), id.c_str());
        g_signal_handlers_disconnect_by_func(notification, reinterpret_cast<gpointer>(on_closed), nullptr);
        g_object_unref(found->second);
        shown().erase(found);
    }

    gboolean on_show(WebKitWebView*, WebKitNotification* notification, gpointer)
    {
        if (!state().gtk_app)
            return FALSE;
        auto id = id_of(notification);
        char const* title = webkit_notification_get_title(notification);
        char const* body = webkit_notification_get_body(notification);
        auto* note = g_notification_new(title ? title : "");
        if (body && *body)
            g_notification_set_body(note, body);
        g_notification_set_default_action_and_target(note, "app.page-notification-clicked", "s", id.c_str());
        // Shown again under the same id (the page's tag): the earlier one is replaced.
        if (!shown().contains(id)) {
            shown().emplace(id, WEBKIT_NOTIFICATION(g_object_ref(notification)));
            g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
        }
        g_application_send_notification(G_APPLICATION(state().gtk_app), id.c_str(), note);
        g_object_unref(note);
        return TRUE;
    }

    void on_clicked(GSimpleAction*, GVariant* parameter, gpointer)
    {
        auto found = shown().find(g_variant_get_string(parameter, nullptr));
        if (found != shown().end())
            webkit_notification_clicked(found->second);
    }
}

void install_page_notifications(GtkApplication* app)
{
    auto* action = g_simple_action_new("page-notification-clicked", G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(on_clicked), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

void connect_page_notifications(WebKitWebView* view)
{
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show), nullptr);
}

} // namespace pelmor::shell
