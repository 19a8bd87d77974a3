import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import "../../i18n";
import { Dropdown } from "./Dropdown";
import { SettingsGroup } from "./SettingsGroup";
import { SettingsRow } from "./SettingsRow";
import { Slider, fillPercent } from "./Slider";
import { ToggleRow } from "./ToggleRow";

const OPTIONS = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta", description: "Second", disabled: true },
];

describe("Dropdown", () => {
    it.each([
        [undefined, "Select an option..."],
        ["Pick one", "Pick one"],
    ])("shows the placeholder %s when no option matches", (placeholder, shown) => {
        render(<Dropdown options={OPTIONS} selectedValue="zzz" onSelect={() => {}} placeholder={placeholder} />);
        expect(screen.getByRole("button").textContent).toBe(shown);
    });

    it("calls onOpen only when the menu opens, however it closes", () => {
        const onOpen = vi.fn();
        const onSelect = vi.fn();
        render(
            <div>
                <span>outside</span>
                <Dropdown ariaLabel="Pick" options={OPTIONS} selectedValue="a" onSelect={onSelect} onOpen={onOpen} />
            </div>,
        );
        const button = screen.getByRole("button", { name: "Pick" });
        fireEvent.click(button);
        fireEvent.click(button);
        fireEvent.click(button);
        fireEvent.mouseDown(screen.getByText("outside"));
        expect(screen.queryByRole("listbox")).toBeNull();
        fireEvent.click(button);
        fireEvent.click(screen.getByRole("option", { name: "Alpha" }));
        expect(screen.queryByRole("listbox")).toBeNull();
        expect([onOpen.mock.calls.length, onSelect.mock.calls]).toEqual([3, [["a"]]]);
    });

    it("keeps disabled options and a disabled dropdown from being chosen", () => {
        const onOpen = vi.fn();
        const onSelect = vi.fn();
        const { rerender } = render(<Dropdown options={OPTIONS} selectedValue="a" onSelect={onSelect} onOpen={onOpen} />);
        fireEvent.click(screen.getByRole("button"));
        fireEvent.click(screen.getByRole("option", { name: /Beta/ }));
        expect(onSelect).not.toHaveBeenCalled();
        rerender(<Dropdown options={OPTIONS} selectedValue="a" onSelect={onSelect} onOpen={onOpen} disabled />);
        fireEvent.mouseDown(document.body);
        fireEvent.click(screen.getByRole("button"));
        expect([onOpen.mock.calls.length, screen.queryByRole("listbox")]).toEqual([1, null]);
    });

    it("says so when there are no options", () => {
        render(<Dropdown options={[]} selectedValue={null} onSelect={() => {}} />);
        fireEvent.click(screen.getByRole("button"));
        expect(screen.getByRole("listbox").textContent).toBe("No options found");
    });
});

describe("ToggleRow", () => {
    it("passes the new state and ignores presses while updating", () => {
        const onChange = vi.fn();
        const { rerender } = render(<ToggleRow label="Sound" checked={false} onChange={onChange} />);
        fireEvent.click(screen.getByRole("switch", { name: "Sound" }));
        expect(onChange).toHaveBeenLastCalledWith(true);
        rerender(<ToggleRow label="Sound" checked={false} onChange={onChange} isUpdating />);
        expect(screen.getByRole("status")).toBeTruthy();
        expect((screen.getByRole("switch") as HTMLInputElement).disabled).toBe(true);
    });
});

describe("Slider", () => {
    it("fills the track up to the value and reports every step as a number", () => {
        expect(fillPercent(0.25, 0, 1)).toBe(25);
        const onChange = vi.fn();
        render(<Slider label="Volume" value={0.25} min={0} max={1} onChange={onChange} />);
        const range = screen.getByRole("slider", { name: "Volume" });
        for (const v of ["0.26", "0.27", "0.28", "0.29", "0.3"]) fireEvent.change(range, { target: { value: v } });
        expect(onChange.mock.calls.map((c) => c[0])).toEqual([0.26, 0.27, 0.28, 0.29, 0.3]);
        expect(range.style.background).toContain("25%");
        expect(screen.getByText("0.25")).toBeTruthy();
    });
});

describe("SettingsRow", () => {
    it("puts the description behind the info button unless shown inline", () => {
        const { rerender } = render(<SettingsRow title="Volume" description="How loud" />);
        expect(screen.queryByText("How loud")).toBeNull();
        fireEvent.pointerDown(screen.getByRole("button", { name: "More information" }));
        expect(screen.getByText("How loud")).toBeTruthy();
        rerender(<SettingsRow title="Volume" description="How loud" descriptionMode="inline" />);
        expect(screen.queryByRole("button", { name: "More information" })).toBeNull();
        expect(screen.getByText("How loud").tagName).toBe("P");
    });

    it("loses its own border inside a group", () => {
        render(
            <SettingsGroup title="Sound">
                <SettingsRow title="Volume" />
            </SettingsGroup>,
        );
        const row = screen.getByText("Volume").closest("div.px-4") as HTMLElement;
        expect(row.className).not.toContain("border");
    });
});
