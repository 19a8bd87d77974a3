// The file dialog: a GTK file chooser for "open".
#include "desktop/plugins.h"

#include "impl.h"

namespace desktop {

// Shows native file choosers and message boxes for the pages and answers each call once the user
// responds. Every command reads its options, builds a dialog over the calling window, puts a copy
// of the reply on the heap and returns without waiting. The response callback takes that copy
// back, sends the result and releases the dialog. The two file commands also pass the chosen names
// through split_file_names and reject the call if it refuses one of them.
Plugin dialog_plugin() {
    Plugin plugin{.name = "dialog", .commands = {}, .page_scripts = {}};
    plugin.commands["open"] = [](PluginCall call) {
        auto options = call.args.value("options", nlohmann::json::object());
        bool directory = options.value("directory", false);
        bool multiple = options.value("multiple", false);
        auto * parent = static_cast<GtkWindow *>(call.app->native_window(call.window_label));
        // Without a title GTK names the chooser after the executable; the product's name reads better.
        auto title = options.value("title", std::string());
        if (title.empty())
            title = call.app->impl().context.package.name;
        // The null labels leave the accept and cancel buttons with GTK's default texts.
        GtkFileChooserNative * chooser = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), parent,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
        if (options.contains("filters") && options["filters"].is_array()) {
            for (auto & entry : options["filters"]) {
                auto * filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
                // Extensions come without a dot: "png" becomes the pattern "*.png".
                for (auto & extension : entry.value("extensions", std::vector<std::string>{}))
                    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
                // The chooser takes over the new filter's floating reference, so the filter is not
                // released here.
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            }
        }
        struct Pending {
            Reply reply;
            bool multiple;
        };
        // The callback runs after this function has returned, so what it needs lives on the heap.
        // The copied Reply shares its state with the original, and the call stays pending until
        // the response.
        auto * pending = new Pending{call.reply, multiple};
        // The plus sign turns the lambda into the plain function pointer that G_CALLBACK needs. It
        // can therefore capture nothing, and its data arrives through the last argument.
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog * dialog, gint response, gpointer data) {
                             // Ownership returns here, so every way out of the callback frees the
                             // data. That holds for one response per dialog.
                             std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
                             std::vector<std::string> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // The caller owns both the list and its strings: each name is
                                 // copied and freed in the loop, then the list itself.
                                 GSList * files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                 for (GSList * f = files; f; f = f->next) {
                                     chosen.emplace_back(static_cast<char *>(f->data));
                                     g_free(f->data);
                                 }
                                 g_slist_free(files);
                             }
                             // No window owns a native chooser, so this drops the reference from
                             // its creation. It must come after the names have been read.
                             g_object_unref(dialog);
                             auto names = split_file_names(std::move(chosen));
                             // One refused name rejects the whole selection, even when others are
                             // usable.
                             if (!names.refused.empty()) {
                                 pending->reply.reject_text(refused_file_names_text(names.refused));
                                 return;
                             }
                             // Cancelling leaves no names and answers null, which is not an error.
                             // With multiple set, a single file /a/b.txt still comes back as an
                             // array, ["/a/b.txt"]; without it, as the plain string.
                             nlohmann::json answer = nullptr;
                             if (!names.usable.empty())
                                 answer = pending->multiple ? nlohmann::json(names.usable)
                                                            : nlohmann::json(names.usable[0]);
                             pending->reply.resolve(answer.dump());
                         }),
                         pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    };
    plugin.commands["save"] = [](PluginCall call) {
        auto options = call.args.value("options", nlohmann::json::object());
        auto * parent = static_cast<GtkWindow *>(call.app->native_window(call.window_label));
        GtkFileChooserNative * chooser =
            gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        // Only the last component is suggested: /home/u/notes.txt offers notes.txt, and the folder
        // part is not used.
        if (auto path = options.value("defaultPath", std::string()); !path.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                              std::filesystem::path(path).filename().c_str());
        // As in "open", the reply waits on the heap for the response callback, which owns and
        // frees it.
        auto * reply = new Reply(call.reply);
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog * dialog, gint response, gpointer data) {
                             std::unique_ptr<Reply> reply(static_cast<Reply *>(data));
                             std::vector<std::string> chosen;
                             if (response == GTK_RESPONSE_ACCEPT)
                                 if (gchar * name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                     chosen.emplace_back(name);
                                     g_free(name);
                                 }
                             g_object_unref(dialog);
                             auto names = split_file_names(std::move(chosen));
                             if (!names.refused.empty())
                                 return reply->reject_text(refused_file_names_text(names.refused));
                             // A cancelled dialog answers null, a chosen file its path as a JSON
                             // string.
                             reply->resolve(names.usable.empty() ? "null" : nlohmann::json(names.usable[0]).dump());
                         }),
                         reply);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    };
    for (auto name : {"message", "ask", "confirm"}) {
        plugin.commands[name] = [](PluginCall call) {
            auto * parent = static_cast<GtkWindow *>(call.app->native_window(call.window_label));
            // One handler serves all three names and tells them apart by the full command, such as
            // "plugin:dialog|ask". The bar in the suffix makes the whole command name match.
            bool question = call.command.ends_with("|ask") || call.command.ends_with("|confirm");
            // The message is passed as an argument to "%s", so a percent sign in it is shown as it
            // stands and not read as a format.
            auto * dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL,
                                                   question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                   question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                   call.args.value("message", std::string()).c_str());
            auto title = call.args.value("title", std::string());
            if (!title.empty())
                gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            auto * reply = new Reply(call.reply);
            g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog * d, gint response, gpointer data) {
                                 std::unique_ptr<Reply> reply(static_cast<Reply *>(data));
                                 // Cancel and closing the window both give a response other than
                                 // OK, and so answer false. A plain message answers in the same
                                 // way.
                                 reply->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
                                 gtk_widget_destroy(GTK_WIDGET(d));
                             }),
                             reply);
            gtk_widget_show(dialog);
        };
    }
    return plugin;
}

} // namespace desktop
