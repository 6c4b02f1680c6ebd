// The desktop clipboard for images (GTK's CLIPBOARD selection). Reading asks the owner for its
// image bytes, PNG first; writing takes the selection and serves the PNG, and the other image
// types through GdkPixbuf, to whoever asks while the application holds it. Both run on the GTK
// thread; the calling thread waits a few seconds at most for the owner's answer.
#include "shell/shell_state.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace pelmor::shell {

namespace {

    constexpr auto owner_wait = std::chrono::seconds(5);

    // The image types read, in the order asked for: PNG keeps everything, the rest as offered.
    constexpr char const* read_types[] = {
        "image/png", "image/webp", "image/jpeg", "image/gif", "image/bmp", "image/x-bmp", "image/x-MS-bmp",
    };

    using ReadAnswer = std::expected<std::optional<ClipboardImageBytes>, ClipboardFailure>;
    using WriteAnswer = std::expected<void, ClipboardFailure>;

    GtkClipboard* clipboard()
    {
        return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    }

    struct PendingRead {
        std::promise<ReadAnswer> answer;
        std::string mime;
    };

    void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user)
    {
        std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(user));
        gint length = data ? gtk_selection_data_get_length(data) : -1;
        if (length <= 0) {
            // The owner announced the type and then sent nothing.
            pending->answer.set_value(std::unexpected(ClipboardFailure { ClipboardFault::general,
                "failed to read clipboard image data (" + pending->mime + ")" }));
            return;
        }
        auto const* bytes = reinterpret_cast<char const*>(gtk_selection_data_get_data(data));
        pending->answer.set_value(ClipboardImageBytes { pending->mime, std::string(bytes, std::size_t(length)) });
    }

    void on_targets(GtkClipboard* board, GdkAtom* atoms, gint count, gpointer user)
    {
        std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(user));
        for (auto const* type : read_types) {
            GdkAtom wanted = gdk_atom_intern_static_string(type);
            for (gint i = 0; i < count; ++i) {
                if (atoms[i] != wanted)
                    continue;
                pending->mime = type;
                gtk_clipboard_request_contents(board, wanted, on_contents, pending.release());
                return;
            }
        }
        pending->answer.set_value(std::optional<ClipboardImageBytes>());
    }

    // The image the application offers while it owns the selection.
    struct Offered {
        std::string png;
        GdkPixbuf* pixbuf = nullptr; // made on the first request for a type other than PNG

        ~Offered()
        {
            if (pixbuf)
                g_object_unref(pixbuf);
        }

        GdkPixbuf* as_pixbuf()
        {
            if (pixbuf)
                return pixbuf;
            auto* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
            if (!loader)
                return nullptr;
            bool const loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(),
                                    nullptr)
                && gdk_pixbuf_loader_close(loader, nullptr);
            if (loaded) {
                pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
                if (pixbuf)
                    g_object_ref(pixbuf);
            }
            g_object_unref(loader);
            return pixbuf;
        }
    };

    void serve(GtkClipboard*, GtkSelectionData* data, guint, gpointer user)
    {
        auto* offered = static_cast<Offered*>(user);
        if (gtk_selection_data_get_target(data) == gdk_atom_intern_static_string("image/png")) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                reinterpret_cast<guchar const*>(offered->png.data()), static_cast<gint>(offered->png.size()));
            return;
        }
        if (auto* pixbuf = offered->as_pixbuf())
            gtk_selection_data_set_pixbuf(data, pixbuf);
    }

    void release(GtkClipboard*, gpointer user)
    {
        delete static_cast<Offered*>(user);
    }

    WriteAnswer offer_image(std::string png)
    {
        // PNG (listed first by GTK) and every other type GdkPixbuf can write (BMP, JPEG, TIFF …),
        // for programs that take no PNG.
        auto* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_image_targets(targets, 0, TRUE);
        gint count = 0;
        auto* table = gtk_target_table_new_from_list(targets, &count);
        gtk_target_list_unref(targets);
        auto* offered = new Offered { std::move(png) };
        // On success GTK owns `offered` and hands it to release() when the selection is lost.
        bool const taken = gtk_clipboard_set_with_data(clipboard(), table, guint(count), serve, release, offered);
        gtk_target_table_free(table, count);
        if (!taken) {
            delete offered;
            return std::unexpected(ClipboardFailure { ClipboardFault::general, "could not take the clipboard" });
        }
        // A clipboard manager, when one runs, keeps the image after the application ends.
        gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
        return {};
    }

    ClipboardFailure not_from_ui_thread()
    {
        return { ClipboardFault::general, "the clipboard was asked from the window's own thread" };
    }

} // namespace

std::expected<std::optional<ClipboardImageBytes>, ClipboardFailure> read_clipboard_image()
{
    if (g_main_context_is_owner(g_main_context_default()))
        return std::unexpected(not_from_ui_thread());
    auto* pending = new PendingRead;
    auto answer = pending->answer.get_future();
    run_on_ui([pending] { gtk_clipboard_request_targets(clipboard(), on_targets, pending); });
    if (answer.wait_for(owner_wait) != std::future_status::ready)
        return std::unexpected(ClipboardFailure { ClipboardFault::occupied, {} });
    return answer.get();
}

std::expected<void, ClipboardFailure> write_clipboard_image(std::string png)
{
    if (g_main_context_is_owner(g_main_context_default()))
        return std::unexpected(not_from_ui_thread());
    auto done = std::make_shared<std::promise<WriteAnswer>>();
    auto answer = done->get_future();
    run_on_ui([done, png = std::move(png)]() mutable { done->set_value(offer_image(std::move(png))); });
    if (answer.wait_for(owner_wait) != std::future_status::ready)
        return std::unexpected(ClipboardFailure { ClipboardFault::occupied, {} });
    return answer.get();
}

} // namespace pelmor::shell
