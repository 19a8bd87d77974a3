#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the session bus).

#include "user_notice/user_notice.h"

#include <functional>

namespace sonvera::user_notice {

// Main thread (the answer comes through its main loop): `answered` learns whether a server took it.
void send_desktop_notification(const UserNotice & notice, std::function<void(bool delivered)> answered);

} // namespace sonvera::user_notice
