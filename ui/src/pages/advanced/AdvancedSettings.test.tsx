import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "../../../tests/fake-core/fakeCore";
import "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { AdvancedSettings } from "./AdvancedSettings";
import { parseHistoryLimit } from "./historyLimit";
import { AutoSubmitRow } from "./OutputRows";

// The page reads the shared settings state, loaded afresh from each test's core.
async function openPage(settings = {}, page = <AdvancedSettings />) {
    const core = installFakeCore(window, { settings: { theme: "system", ...settings } });
    await useSettingsStore.getState().refreshSettings();
    render(page);
    return core;
}

describe("parseHistoryLimit", () => {
    it.each([
        ["12", 12],
        [" 0 ", 0],
        ["1500", 1500],
        ["", null],
        ["-3", null],
        ["1.5", null],
        ["1e3", null],
    ])("reads %j as %j", (text, limit) => expect(parseHistoryLimit(text)).toBe(limit));
});

describe("the Advanced page", () => {
    it("stores the history limit only when the field is left or Enter is pressed", async () => {
        const core = await openPage({ history_limit: 5 });
        const field = (await screen.findByRole("spinbutton", { name: "History Limit" })) as HTMLInputElement;
        await waitFor(() => expect(field.value).toBe("5"));
        for (const text of ["1", "10", "100"]) fireEvent.change(field, { target: { value: text } });
        expect(core.callsOf("update_history_limit")).toEqual([]);
        fireEvent.keyDown(field, { key: "Enter" });
        await waitFor(() => expect(core.callsOf("update_history_limit")).toEqual([{ limit: 100 }]));
        fireEvent.change(field, { target: { value: "-2" } });
        fireEvent.blur(field);
        expect(field.value).toBe("100");
        expect(core.callsOf("update_history_limit")).toHaveLength(1);
    });

    it("hides the overlay position while no overlay is shown", async () => {
        const core = await openPage({ overlay_style: "minimal" });
        await screen.findByRole("button", { name: "Overlay Position" });
        fireEvent.click(screen.getByRole("button", { name: "Overlay" }));
        fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name: "None" }));
        expect(screen.queryByRole("button", { name: "Overlay Position" })).toBeNull();
        await waitFor(() => expect(core.callsOf("change_overlay_style_setting")).toEqual([{ style: "none" }]));
    });

    it("offers to keep as many recordings as the history limit holds", async () => {
        await openPage({ history_limit: 0 });
        fireEvent.click(await screen.findByRole("button", { name: "Auto-Delete Recordings" }));
        expect(screen.getByRole("option", { name: "Keep latest 5" })).toBeTruthy();
    });

    it("shows each toggle's stored value, its default while unset", async () => {
        await openPage({ start_hidden: true });
        const on = (name: string) => (screen.getByRole("switch", { name }) as HTMLInputElement).checked;
        await waitFor(() => expect(on("Start Hidden")).toBe(true));
        expect([on("Launch on Startup"), on("Show Tray Icon"), on("Voice Activity Detection")]).toEqual([false, true, true]);
    });

    it("turns auto submit on after storing a key, and off again keeping the key", async () => {
        const core = await openPage({ auto_submit: false }, <AutoSubmitRow />);
        const autoSubmit = () => screen.getByRole("button", { name: "Auto Submit" });
        await waitFor(() => expect(autoSubmit().textContent).toBe("Off"));
        const pick = (name: string) => {
            fireEvent.click(autoSubmit());
            fireEvent.click(screen.getByRole("option", { name }));
        };
        pick("Ctrl+Enter");
        await waitFor(() => expect(core.settings?.auto_submit).toBe(true));
        const order = core.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("change_auto_submit"));
        expect(order).toEqual(["change_auto_submit_key_setting", "change_auto_submit_setting"]);
        pick("Off");
        await waitFor(() => expect(autoSubmit().textContent).toBe("Off"));
        expect([core.settings?.auto_submit, core.settings?.auto_submit_key]).toEqual([false, "ctrl_enter"]);
        fireEvent.click(autoSubmit());
        expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Off", "Enter", "Ctrl+Enter", "Super+Enter"]);
    });
});
