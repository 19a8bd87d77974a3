import { render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "../../tests/fake-core/fakeCore";
import type { DesktopRoads } from "../bindings";
import "../i18n";
import { GeneralSettings } from "../pages/general/GeneralSettings";
import { TypingToolRow } from "../pages/advanced/PasteRows";
import { useSettingsStore } from "../stores/settingsStore";
import { DesktopRoadNotes } from "./DesktopRoadNotes";

const wayland = (roads: Partial<DesktopRoads>): DesktopRoads => ({
    wayland: true,
    compositor: "wlroots",
    typing_road: null,
    typing_lacks: [],
    shortcuts_through_portal: true,
    shortcuts_refusal: null,
    tray_icon_shown: true,
    ...roads,
});

async function show(desktopRoads: DesktopRoads | undefined, page: ReactElement) {
    const core = installFakeCore(window, { settings: { theme: "system" }, desktopRoads });
    await useSettingsStore.getState().refreshSettings();
    render(page);
    await waitFor(() => expect(core.callsOf("get_desktop_roads").length).toBeGreaterThan(0));
    return core;
}

describe("the Wayland road notes", { timeout: 20000 }, () => {
    it.each([
        ["the tool in use", wayland({ typing_road: "wtype" }), ["On Wayland, text is typed with wtype."]],
        [
            "the portal's keyboard on GNOME",
            wayland({ compositor: "gnome", typing_road: "remote_desktop" }),
            ["On Wayland, text is typed with xdg-desktop-portal (RemoteDesktop)."],
        ],
        [
            "what GNOME lacks",
            wayland({ compositor: "gnome", typing_lacks: ["virtual_keyboard", "uinput_access"] }),
            [
                "No typing tool works in this Wayland session. What is missing:",
                "wtype: this compositor does not offer the virtual keyboard it needs.",
                "ydotool or dotool: they need write access to /dev/uinput, for example by adding your user to the input group.",
            ],
        ],
        ["what to install", wayland({ typing_lacks: ["wtype_installed", "uinput_tool_installed"] }), ["wtype: install it.", "ydotool or dotool: install one of them."]],
    ])("say on the typing tool row %s", async (_case, roads, texts) => {
        await show(roads, <TypingToolRow />);
        for (const text of texts) expect(await screen.findByText(text)).toBeTruthy();
    });

    it("show a binding the portal refused on the General page", async () => {
        await show(
            wayland({ typing_road: "wtype", shortcuts_refusal: "The desktop portal refused the shortcuts (cancelled by the user)" }),
            <GeneralSettings />,
        );
        const alert = await screen.findByRole("alert");
        expect(alert.textContent).toBe("The desktop refused the shortcuts: The desktop portal refused the shortcuts (cancelled by the user)");
        expect(screen.getByText(/bound through the desktop's global shortcuts portal/)).toBeTruthy();
    });

    it("name the second-launch commands where the desktop has no portal", async () => {
        await show(wayland({ typing_road: "wtype", shortcuts_through_portal: false }), <GeneralSettings />);
        const note = await screen.findByTestId("shortcut-road");
        const commands = [...note.querySelectorAll("code")].map((c) => c.textContent);
        expect(commands).toEqual(["sonvera --toggle-transcription", "sonvera --toggle-post-process", "sonvera --cancel", "SIGUSR2", "SIGUSR1"]);
        expect(screen.queryByRole("alert")).toBeNull();
    });

    it("say nothing outside Wayland", async () => {
        await show(undefined, <>
            <DesktopRoadNotes />
            <TypingToolRow />
        </>);
        expect(screen.queryByTestId("typing-road")).toBeNull();
        expect(screen.queryByTestId("desktop-roads")).toBeNull();
    });
});
