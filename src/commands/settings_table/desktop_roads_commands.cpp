// Which roads the text and the shortcuts take in this desktop session, for the pages that say so.
#include "commands/settings_table/handler_support.h"
#include "commands/settings_table/setting_commands.h"
#include "desktop_session/session.h"
#include "portal_shortcuts/portal_road.h"
#include "settings/store.h"
#include "typing_tools/choice.h"
#include "json/writer.h"

namespace sonvera::commands {
namespace {

using json::Value;

// The typing road the typing tool setting picks here (its first usable road), or what the session
// lacks; the shortcuts' road and the desktop's last refusal of a binding; whether a tray shows the icon.
Answer get_desktop_roads(const Invocation & call) {
    SONVERA_TRY(context, setting_context(call));
    auto current = settings::get_settings(*context->env);
    if (!current)
        return std::unexpected(error_answer(current.error()));
    auto session = call.app.state<desktop_session::DesktopSession>();
    const desktop_session::DesktopSession found = session ? *session : desktop_session::DesktopSession{};
    const auto installed = typing_tools::installed_on_path();

    Value typing_road = Value::null();
    json::Array lacks;
    if (auto roads = typing_tools::typing_roads(current->typing_tool, found, installed); roads)
        typing_road = Value::string(typing_tools::road_name(roads->front()));
    else if (found.wayland)
        for (auto lack : typing_tools::wayland_road_lacks(found, installed))
            lacks.push_back(Value::string(typing_tools::road_lack_name(lack)));

    Value refusal = Value::null();
    if (auto road = call.app.state<portal_shortcuts::PortalRoad>())
        if (auto refused = road->refusal())
            refusal = Value::string(*refused);

    json::Object o;
    o.add("wayland", Value::boolean(found.wayland));
    o.add("compositor", Value::string(desktop_session::compositor_name(found.compositor)));
    o.add("typing_road", std::move(typing_road));
    o.add("typing_lacks", Value::array(std::move(lacks)));
    o.add("shortcuts_through_portal", Value::boolean(desktop_session::shortcuts_through_portal(found)));
    o.add("shortcuts_refusal", std::move(refusal));
    o.add("tray_icon_shown", Value::boolean(context->services->tray_icon_shown()));
    return json::write(Value::object(std::move(o))).value_or("null");
}

} // namespace

void install_desktop_roads_commands(CommandTable & table) {
    table.set_handler("get_desktop_roads", get_desktop_roads);
}

} // namespace sonvera::commands
