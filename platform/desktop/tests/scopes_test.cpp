/*
 * Checks the lists that decide what a page may reach: which addresses may be opened, which file
 * paths may be read and which window may run which command. The two pattern lists are shared by
 * the scope tests, while the real folders behind $APPDATA and $RESOURCE are passed in with every
 * path_in_scope call. The command test fills its own table in memory, so no window has to exist.
 */
#include "desktop/access_table.h"

#include <gtest/gtest.h>

namespace {

using desktop::path_in_scope;
using desktop::url_in_scope;

// The bare entries name the folders themselves and the wildcard ones what lies beneath, so both
// /opt/app and /opt/app/resources/tray.png are expected to pass.
const std::vector<std::string> fs_scope{"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"};
const std::vector<std::string> opener_scope{"mailto:*", "tel:*", "http://*", "https://*"};

TEST(Scopes, OpenerTakesOnlyWebMailAndPhoneAddresses) {
    for (auto url : {"https://example.org/x?y", "http://localhost:1420/", "mailto:a@b.c", "tel:+4912345"})
        EXPECT_TRUE(url_in_scope(opener_scope, url)) << url;
    for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.org", "ftp://x", "",
                     " https://x", "sonvera://localhost/"})
        EXPECT_FALSE(url_in_scope(opener_scope, url)) << url;
}

TEST(Scopes, FileReadsStayInsideTheDataAndResourceFolders) {
    const char * data = "/home/u/.local/share/app";
    const char * resource = "/opt/app";
    struct Case {
        const char * path;
        bool allowed;
    } cases[] = {
        {"/home/u/.local/share/app", true},
        {"/home/u/.local/share/app/recordings/a.wav", true},
        {"/home/u/.local/share/app/x", true},
        {"/opt/app", true},
        {"/opt/app/resources/tray.png", true},
        {"/home/u/.local/share/app-other/a.wav", false}, // a sibling with the same prefix
        {"/home/u/.local/share/app/../secret", false},
        {"/home/u/.ssh/id_ed25519", false},
        {"relative/a.wav", false},
        {"", false},
    };
    // The ".." entry begins with the data folder's full text but leads to
    // /home/u/.local/share/secret, so a plain prefix test would wrongly admit it.
    for (auto & c : cases)
        EXPECT_EQ(path_in_scope(fs_scope, data, resource, c.path), c.allowed) << c.path;
}

TEST(Scopes, AFolderThatCouldNotBeResolvedAdmitsNothing) {
    const char * data = "/home/u/.local/share/app";
    for (const char * resource : {"", "opt/app"}) {
        EXPECT_FALSE(path_in_scope(fs_scope, data, resource, "/etc/passwd")) << resource;
        EXPECT_FALSE(path_in_scope(fs_scope, data, resource, "/")) << resource;
        EXPECT_TRUE(path_in_scope(fs_scope, data, resource, "/home/u/.local/share/app/a.wav")) << resource;
    }
    EXPECT_FALSE(path_in_scope(fs_scope, "", "", "/home/u/.local/share/app/a.wav"));
}

TEST(AccessTable, GrantsNameWindowsExactly) {
    desktop::AccessTable table;
    table.allowed["plugin:autostart|enable"] = {"main"};
    EXPECT_TRUE(desktop::command_allowed(table, "plugin:autostart|enable", "main"));
    EXPECT_FALSE(desktop::command_allowed(table, "plugin:autostart|enable", "recording_overlay"));
    // The trailing space makes this another command name. Names are neither trimmed nor allowed by
    // default, as the unlisted log command shows.
    EXPECT_FALSE(desktop::command_allowed(table, "plugin:autostart|enable ", "main"));
    EXPECT_FALSE(desktop::command_allowed(table, "plugin:log|log", "main"));
    EXPECT_EQ(desktop::not_allowed_text("plugin:log|log"), "Command plugin:log|log not allowed by ACL");
}

} // namespace
