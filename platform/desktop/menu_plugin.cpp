// The menu plugin: menu trees built by the pages, read and changed item by item, and shown as a GTK
// popup menu. There is no application or window menu bar on this desktop: setting one keeps the menu
// and answers that none was set before.
#include "desktop/menu_model.h"
#include "desktop/plugins.h"

#include "impl.h"

namespace desktop {

namespace {

using nlohmann::json;
using Node = std::shared_ptr<MenuNode>;

// One counter for all menus of the process, used for nodes whose options give no id. Ids chosen by
// pages are not compared with it.
std::atomic<std::uint64_t> next_menu_id{1};

// A resource reference [rid, kind] as the pages send it.
Node node_at(const PluginCall & call, const json & reference) {
    // Null means "not a reference", which items_of relies on to go on and read the entry as
    // options. Only the number is used; the kind beside it is not checked against the node.
    if (!reference.is_array() || reference.size() < 2 || !reference[0].is_number_unsigned())
        return nullptr;
    return call.app->resource<MenuNode>(reference[0].get<std::uint32_t>());
}

Node target(const PluginCall & call) {
    // A missing "rid" is looked up as 0. Callers test the result for null before they use it.
    return call.app->resource<MenuNode>(call.args.value("rid", std::uint32_t{0}));
}

json reference_of(const PluginCall & call, const Node & node, std::uint32_t rid) {
    (void)call;
    // The form in which pages receive an existing node, for example [7, "menu-3", "Check"]. Its
    // first element is what node_at reads when the page sends the reference back.
    return json::array({rid, node->id, menu_kind_name(node->kind)});
}

std::uint32_t menu_keep(const PluginCall & call, const Node & node) {
    // The resource table shares the node with the tree instead of copying it, so a change made
    // through the returned number also shows in the menus that contain the node.
    return call.app->add_resource(node);
}

// An item made from its options, or the existing resource it names.
Node make_node(const PluginCall & call, MenuNode::Kind kind, const json & options);

// Turns a page's list into nodes, in order. References give the existing node and objects are
// built by make_node, which calls back here for nested "items". Other entries are skipped, and a
// value that is not an array gives an empty list.
std::vector<Node> items_of(const PluginCall & call, const json & items) {
    std::vector<Node> made;
    if (!items.is_array())
        return made;
    for (auto & entry : items) {
        if (auto existing = node_at(call, entry)) {
            made.push_back(existing);
            continue;
        }
        if (!entry.is_object())
            continue;
        // The kind is inferred from the keys present, and the order of the tests decides when
        // there are several: an entry with both "items" and "icon" becomes a submenu, and {"text":
        // "Open"} stays a plain item.
        MenuNode::Kind kind = MenuNode::Kind::item;
        if (entry.contains("items"))
            kind = MenuNode::Kind::submenu;
        else if (entry.contains("checked"))
            kind = MenuNode::Kind::check;
        else if (entry.contains("item"))
            kind = MenuNode::Kind::predefined;
        else if (entry.contains("icon"))
            kind = MenuNode::Kind::icon;
        made.push_back(make_node(call, kind, entry));
    }
    return made;
}

// Builds a node and, through items_of, the whole tree below it. It takes no lock itself, because
// the commands that lead here already hold menu_mutex, which cannot be locked twice by one thread.
Node make_node(const PluginCall & call, MenuNode::Kind kind, const json & options) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->id = options.value("id", std::string());
    if (node->id.empty())
        node->id = "menu-" + std::to_string(next_menu_id++);
    node->text = options.value("text", std::string());
    node->enabled = options.value("enabled", true);
    node->checked = options.value("checked", false);
    node->accelerator = options.value("accelerator", std::string());
    if (kind == MenuNode::Kind::predefined) {
        // A predefined item comes as a string or as an object whose first key is its name: "Copy"
        // gives "Copy", {"About": {}} gives "About", and anything else falls back to "Separator".
        // Apart from separators, an item without text shows its name.
        const auto & item = options.contains("item") ? options["item"] : json();
        node->predefined = item.is_string() ? item.get<std::string>()
                           : item.is_object() && !item.empty() ? item.begin().key()
                                                               : "Separator";
        if (node->text.empty() && node->predefined != "Separator")
            node->text = node->predefined;
    }
    node->children = items_of(call, options.value("items", json::array()));
    return node;
}

// Finds the node named by "rid" and runs the work on it under menu_mutex, or rejects the call. The
// work must send the reply itself and must not lock menu_mutex again, directly or through
// deliver_menu_click.
void with_target(PluginCall & call, const std::function<void(MenuNode &)> & work) {
    auto node = target(call);
    if (!node)
        return call.reply.reject_text("menu item not found");
    std::lock_guard lock(menu_mutex());
    work(*node);
}

GtkWidget * gtk_menu_of(const Node & root, const Node & node);

void on_gtk_activate(GtkMenuItem *, gpointer data) {
    // The pair belongs to the signal connection, which deletes it when the connection goes, so it
    // must not be freed here.
    auto * pair = static_cast<std::pair<Node, std::string> *>(data);
    deliver_menu_click(pair->first, pair->second);
}

// Builds widgets from the tree as it is now; later changes to the nodes don't reach a popup
// already built. The caller holds menu_mutex. The root is passed down unchanged through submenus,
// so a click at any depth is looked up from the top menu and can fall back to its handler.
GtkWidget * gtk_menu_of(const Node & root, const Node & node) {
    GtkWidget * menu = gtk_menu_new();
    for (auto & child : node->children) {
        GtkWidget * item = nullptr;
        if (child->kind == MenuNode::Kind::predefined && child->predefined == "Separator") {
            item = gtk_separator_menu_item_new();
        } else if (child->kind == MenuNode::Kind::check) {
            item = gtk_check_menu_item_new_with_label(child->text.c_str());
            // This must come before the signal is connected. Setting a check item active emits
            // "activate", which would count as a click and make deliver_menu_click wait for the
            // mutex that popup is holding.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked);
        } else {
            item = gtk_menu_item_new_with_label(child->text.c_str());
        }
        gtk_widget_set_sensitive(item, child->enabled);
        // Submenus open instead of reporting a click, and separators have nothing to report. Every
        // other item gets its own heap pair, whose root pointer keeps the tree alive for as long
        // as the widget's connection exists.
        if (child->kind == MenuNode::Kind::submenu)
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(root, child));
        else if (child->kind != MenuNode::Kind::predefined || child->predefined != "Separator")
            g_signal_connect_data(item, "activate", G_CALLBACK(on_gtk_activate),
                                  new std::pair<Node, std::string>(root, child->id),
                                  +[](gpointer data, GClosure *) { delete static_cast<std::pair<Node, std::string> *>(data); },
                                  GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

} // namespace

// The reverse of menu_kind_name; a new kind needs the same spelling in both. An unknown name gives
// nullopt, on which "new" rejects the call.
std::optional<MenuNode::Kind> menu_kind(std::string_view name) {
    if (name == "Menu")
        return MenuNode::Kind::menu;
    if (name == "Submenu")
        return MenuNode::Kind::submenu;
    if (name == "MenuItem")
        return MenuNode::Kind::item;
    if (name == "Check")
        return MenuNode::Kind::check;
    if (name == "Icon")
        return MenuNode::Kind::icon;
    if (name == "Predefined")
        return MenuNode::Kind::predefined;
    return std::nullopt;
}

std::string_view menu_kind_name(MenuNode::Kind kind) {
    switch (kind) {
    case MenuNode::Kind::menu: return "Menu";
    case MenuNode::Kind::submenu: return "Submenu";
    case MenuNode::Kind::item: return "MenuItem";
    case MenuNode::Kind::check: return "Check";
    case MenuNode::Kind::icon: return "Icon";
    case MenuNode::Kind::predefined: return "Predefined";
    }
    // Reached only by a value that is none of the enumerators.
    return "MenuItem";
}

// A single mutex guards the nodes of all menus, since one node can sit in several trees. As a
// local static it is created on first use, and the language makes that creation thread-safe.
std::mutex & menu_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Searches depth first, a node before its children, so with duplicate ids the first in menu order
// wins. It does not lock; deliver_menu_click holds menu_mutex around it.
std::shared_ptr<MenuNode> find_menu_node(const std::shared_ptr<MenuNode> & root, const std::string & id) {
    if (!root)
        return nullptr;
    if (root->id == id)
        return root;
    for (auto & child : root->children)
        if (auto found = find_menu_node(child, id))
            return found;
    return nullptr;
}

// Handles a click in two steps: under the lock it finds the node, flips a check mark and copies
// the handler; after unlocking it sends the id. An id no longer in the tree is ignored.
void deliver_menu_click(const std::shared_ptr<MenuNode> & root, const std::string & id) {
    std::optional<Channel> handler;
    {
        std::lock_guard lock(menu_mutex());
        auto node = find_menu_node(root, id);
        if (!node)
            return;
        // Popups are rebuilt from the nodes each time, so the new mark has to be stored here for
        // the next popup and for "is_checked" to show it.
        if (node->kind == MenuNode::Kind::check)
            node->checked = !node->checked;
        // The item's own handler comes first, then that of the menu it was opened from. Items made
        // inside another menu's options have none of their own, because only "new" sets one.
        handler = node->handler ? node->handler : root->handler;
    }
    // Sent with the lock released, so that a sink that leads back into menu code can't block on
    // menu_mutex.
    if (handler)
        handler->send(json(id));
}

Plugin menu_plugin() {
    Plugin plugin{.name = "menu", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    c["new"] = [](PluginCall call) {
        auto kind = menu_kind(call.args.value("kind", std::string()));
        if (!kind)
            return call.reply.reject_text("invalid args `kind` for command `new`");
        Node node;
        {
            std::lock_guard lock(menu_mutex());
            node = make_node(call, *kind, call.args.value("options", json::object()));
            if (auto channel = call.app->channel(call.window_label, call.args.value("handler", std::string())))
                node->handler = *channel;
        }
        call.reply.resolve(json::array({menu_keep(call, node), node->id}).dump());
    };
    c["create_default"] = [](PluginCall call) {
        // These nodes are filled without the lock because nobody else can reach them until
        // menu_keep registers the menu.
        auto node = std::make_shared<MenuNode>();
        node->kind = MenuNode::Kind::menu;
        node->id = "menu-" + std::to_string(next_menu_id++);
        auto quit = std::make_shared<MenuNode>();
        quit->kind = MenuNode::Kind::predefined;
        quit->predefined = quit->text = "Quit";
        quit->id = "menu-" + std::to_string(next_menu_id++);
        node->children.push_back(quit);
        call.reply.resolve(json::array({menu_keep(call, node), node->id}).dump());
    };
    // One body serves the three commands and tells them apart by the part of call.command after
    // the "|". Whatever is neither "prepend" nor "insert" appends.
    for (auto name : {"append", "prepend", "insert"})
        c[name] = [](PluginCall call) {
            const bool front = call.command.ends_with("|prepend");
            const bool at = call.command.ends_with("|insert");
            const auto position = call.args.value("position", std::size_t{0});
            auto node = target(call);
            if (!node)
                return call.reply.reject_text("menu not found");
            std::lock_guard lock(menu_mutex());
            auto items = items_of(call, call.args.value("items", json::array()));
            // A position past the end is clamped, so inserting at 9 in a list of 3 appends. The
            // new items go in as a block in their own order: prepending [a, b] to [c] gives [a, b,
            // c].
            auto where = front ? node->children.begin()
                         : at  ? node->children.begin() + static_cast<std::ptrdiff_t>(std::min(position, node->children.size()))
                               : node->children.end();
            node->children.insert(where, items.begin(), items.end());
            call.reply.resolve("null");
        };
    c["remove"] = [](PluginCall call) {
        auto node = target(call);
        auto item = node_at(call, call.args.value("item", json()));
        if (!node || !item)
            return call.reply.reject_text("menu item not found");
        std::lock_guard lock(menu_mutex());
        // Compares node pointers, not ids, and looks at direct children only. An item that was
        // added twice goes twice, and one that isn't there leaves the menu as it was; the call
        // resolves in both cases.
        std::erase(node->children, item);
        call.reply.resolve("null");
    };
    c["remove_at"] = [](PluginCall call) {
        auto node = target(call);
        if (!node)
            return call.reply.reject_text("menu not found");
        std::lock_guard lock(menu_mutex());
        const auto position = call.args.value("position", std::size_t{0});
        // A position outside the list is answered with null rather than an error.
        if (position >= node->children.size())
            return call.reply.resolve("null");
        // This copy keeps the node alive across the erase, so that a fresh reference to it can be
        // returned.
        auto removed = node->children[position];
        node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(position));
        call.reply.resolve(reference_of(call, removed, menu_keep(call, removed)).dump());
    };
    c["items"] = [](PluginCall call) {
        auto node = target(call);
        if (!node)
            return call.reply.reject_text("menu not found");
        std::lock_guard lock(menu_mutex());
        json listed = json::array();
        for (auto & child : node->children)
            listed.push_back(reference_of(call, child, menu_keep(call, child)));
        call.reply.resolve(listed.dump());
    };
    c["get"] = [](PluginCall call) {
        auto node = target(call);
        if (!node)
            return call.reply.reject_text("menu not found");
        std::lock_guard lock(menu_mutex());
        // Looks at direct children only, unlike find_menu_node, and answers null when no id
        // matches.
        for (auto & child : node->children)
            if (child->id == call.args.value("id", std::string()))
                return call.reply.resolve(reference_of(call, child, menu_keep(call, child)).dump());
        call.reply.resolve("null");
    };
    c["popup"] = [](PluginCall call) {
        auto node = target(call);
        if (!node)
            return call.reply.reject_text("menu not found");
        GtkWidget * menu = nullptr;
        {
            std::lock_guard lock(menu_mutex());
            // The lock covers only the reading of the tree. It is released before the popup is
            // shown, because clicks in it lock the mutex again in deliver_menu_click.
            menu = gtk_menu_of(node, node);
        }
        auto * parent = static_cast<GtkWindow *>(
            call.app->native_window(call.args.value("window", call.window_label)));
        if (parent)
            gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(parent), nullptr);
        // GTK closes the menu before it activates the chosen item, so destroying it right here
        // would take the item and its click data away before the click is delivered. The idle
        // callback runs once, after that, and frees the widgets.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell * shell, gpointer) {
                             g_idle_add(+[](gpointer widget) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(widget));
                                 return G_SOURCE_REMOVE;
                             }, shell);
                         }),
                         nullptr);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        // Answers as soon as the menu is up; the choice comes later through the handler's channel.
        call.reply.resolve("null");
    };
    // No menu bar here: the menu is kept by the page and nothing was set before.
    for (auto name : {"set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                      "set_as_windows_menu_for_nsapp"})
        c[name] = [](PluginCall call) {
            target(call) ? call.reply.resolve("null") : call.reply.reject_text("menu not found");
        };
    c["text"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) { call.reply.resolve(json(n.text).dump()); });
    };
    // The setters change the stored node alone, so a new value is seen from the next popup on.
    // Values left out fall back to the defaults make_node uses: empty text, enabled, unchecked.
    c["set_text"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) {
            n.text = call.args.value("text", std::string());
            call.reply.resolve("null");
        });
    };
    c["is_enabled"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) { call.reply.resolve(n.enabled ? "true" : "false"); });
    };
    c["set_enabled"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) {
            n.enabled = call.args.value("enabled", true);
            call.reply.resolve("null");
        });
    };
    c["is_checked"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) { call.reply.resolve(n.checked ? "true" : "false"); });
    };
    c["set_checked"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) {
            n.checked = call.args.value("checked", false);
            call.reply.resolve("null");
        });
    };
    c["set_accelerator"] = [](PluginCall call) {
        with_target(call, [&](MenuNode & n) {
            auto accelerator = call.args.value("accelerator", json());
            // Null or any other value that is not a string clears the accelerator.
            n.accelerator = accelerator.is_string() ? accelerator.get<std::string>() : std::string();
            call.reply.resolve("null");
        });
    };
    // Menus on this desktop show no icons; the item keeps its text.
    c["set_icon"] = [](PluginCall call) {
        // The node is still looked up, so an unknown "rid" is rejected as in the other setters.
        with_target(call, [&](MenuNode &) { call.reply.resolve("null"); });
    };
    return plugin;
}

} // namespace desktop
