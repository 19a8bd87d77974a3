import { afterEach, describe, expect, it, vi } from "vitest";
import type { ModelStore } from "../../stores/modelStore";
import { switchActions, useModelSwitch } from "./switchStore";

const storeWith = (selectModel: (id: string) => Promise<boolean>) => {
    const state = { selectModel } as unknown as ModelStore;
    return { getState: () => state, subscribe: () => () => {} };
};

describe("switchTo", () => {
    afterEach(() => useModelSwitch.setState({ switching: null, target: null }));

    it("clears the switching row when a listener throws as the switch begins", async () => {
        const selectModel = vi.fn(async () => true);
        const { switchTo } = switchActions({ store: storeWith(selectModel), busyNow: () => false });
        const stop = useModelSwitch.subscribe((s) => {
            if (s.switching) throw new Error("listener failed");
        });
        await expect(switchTo("tiny")).rejects.toThrow("listener failed");
        stop();
        expect(useModelSwitch.getState().switching).toBeNull();
    });

    it("shows the row switching until the selection answers, then clears it", async () => {
        let answer: (ok: boolean) => void = () => {};
        const selectModel = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
        const { switchTo } = switchActions({ store: storeWith(selectModel), busyNow: () => false });
        const done = switchTo("base");
        expect(useModelSwitch.getState().switching).toBe("base");
        answer(true);
        await done;
        expect(selectModel).toHaveBeenCalledWith("base");
        expect(useModelSwitch.getState().switching).toBeNull();
    });
});
