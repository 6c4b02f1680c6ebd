// Files dragged onto a page window. WebKit keeps the paths of dropped files from the page
// (a File has a name, never its path), yet the page needs the paths to attach files and to
// add folders as projects. The web view's own drag signals are watched, before WebKit's
// handlers run and without taking the drag from them, and reported to that view's page as
// "window://file-drop" {kind: enter/over/drop/leave, paths, x, y in physical pixels}.
#include "shell/shell_state.hpp"

#include <nlohmann/json.hpp>

namespace pelmor::shell {

namespace {
    struct DragWatch {
        GdkDragContext* context = nullptr; // the drag being reported; a new one starts afresh
        bool entered = false;
        bool drop_waits = false; // dropped before its data came: the data finishes the drop
        std::vector<std::string> paths;
    };

    void deliver(WebKitWebView* view, nlohmann::json const& payload)
    {
        if (!shows_own_page(view))
            return;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string("window://file-drop"));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.dump().c_str()));
        webkit_web_view_call_async_javascript_function(view,
            "if (window.__pelmorDeliverEvent) window.__pelmorDeliverEvent(name, payload);", -1,
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void report(GtkWidget* widget, char const* kind, std::vector<std::string> const& paths, int x, int y)
    {
        int scale = gtk_widget_get_scale_factor(widget);
        deliver(WEBKIT_WEB_VIEW(widget),
            { { "kind", kind }, { "paths", paths }, { "x", x * scale }, { "y", y * scale } });
    }

    // Only local files have a path; other addresses in the list are left out.
    std::vector<std::string> local_paths(GtkSelectionData* data)
    {
        std::vector<std::string> paths;
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** it = uris; it && *it; ++it) {
            if (gchar* path = g_filename_from_uri(*it, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
        return paths;
    }

    void begin(DragWatch& watch, GdkDragContext* context)
    {
        if (watch.context == context)
            return;
        watch.context = context;
        watch.entered = false;
        watch.drop_waits = false;
        watch.paths.clear();
    }

    // WebKit asks for the drag's data while the pointer moves over the page; the answer
    // passes here first and carries the paths.
    void on_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
        guint, gpointer user)
    {
        auto& watch = *static_cast<DragWatch*>(user);
        begin(watch, context);
        if (gtk_selection_data_get_length(data) < 0)
            return;
        auto paths = local_paths(data);
        if (paths.empty())
            return;
        watch.paths = std::move(paths);
        if (watch.drop_waits) {
            report(widget, "drop", watch.paths, x, y);
            watch.context = nullptr;
            watch.drop_waits = false;
            watch.paths.clear();
            return;
        }
        if (!watch.entered) {
            watch.entered = true;
            report(widget, "enter", watch.paths, x, y);
        }
    }

    gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer user)
    {
        auto& watch = *static_cast<DragWatch*>(user);
        begin(watch, context);
        report(widget, "over", {}, x, y);
        return FALSE; // WebKit goes on with the drag
    }

    void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer)
    {
        // GTK also sends this just before a drop; the drop then brings its own paths.
        report(widget, "leave", {}, 0, 0);
    }

    gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer user)
    {
        auto& watch = *static_cast<DragWatch*>(user);
        begin(watch, context);
        if (watch.paths.empty()) {
            // The web view asks for the data when the drop comes; its answer passes here.
            watch.drop_waits = true;
            return FALSE;
        }
        report(widget, "drop", watch.paths, x, y);
        watch.context = nullptr;
        watch.entered = false;
        watch.paths.clear();
        return FALSE;
    }
}

void watch_file_drops(WebKitWebView* view)
{
    auto* watch = new DragWatch();
    g_object_set_data_full(G_OBJECT(view), "pelmor-drag-watch", watch, [](gpointer p) { delete static_cast<DragWatch*>(p); });
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), watch);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), watch);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), watch);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), watch);
}

} // namespace pelmor::shell
