// Which model is being switched to, and which one to switch to when its download ends. One store for the
// whole window, so a download started with "then switches" still switches after the page is left.
import { create } from "zustand";
import type { ModelStore } from "../../stores/modelStore";

type SwitchState = { switching: string | null; target: string | null };

export const useModelSwitch = create<SwitchState>()(() => ({ switching: null, target: null }));

type Deps = {
    store: { getState(): ModelStore; subscribe: (listener: (state: ModelStore) => void) => () => void };
    busyNow: () => boolean;
};

export function switchActions({ store, busyNow }: Deps) {
    const switchTo = async (id: string) => {
        if (busyNow()) {
            useModelSwitch.setState({ target: null });
            return;
        }
        try {
            // Inside the try: a listener that throws must not leave the row switching for good.
            useModelSwitch.setState({ switching: id, target: null });
            await store.getState().selectModel(id);
        } finally {
            if (useModelSwitch.getState().switching === id) useModelSwitch.setState({ switching: null });
        }
    };

    // Resolves once the store no longer downloads or checks the id.
    const downloadEnded = (id: string) =>
        new Promise<void>((resolve) => {
            const idle = (s: ModelStore) => !s.downloadingModels.has(id) && !s.verifyingModels.has(id);
            if (idle(store.getState())) return resolve();
            const stop = store.subscribe((s) => {
                if (!idle(s)) return;
                stop();
                resolve();
            });
        });

    const activate = async (id: string) => {
        const state = store.getState();
        if (state.models.find((m) => m.id === id)?.is_downloaded) return switchTo(id);
        if (!busyNow()) useModelSwitch.setState({ target: id });
        let installed: boolean;
        if (state.downloadingModels.has(id)) {
            await downloadEnded(id);
            await store.getState().loadModels();
            installed = store.getState().models.find((m) => m.id === id)?.is_downloaded ?? false;
        } else {
            installed = await state.downloadModel(id);
        }
        if (installed && useModelSwitch.getState().target === id) await switchTo(id);
    };

    const stop = (id: string) => {
        if (useModelSwitch.getState().target === id) useModelSwitch.setState({ target: null });
        return store.getState().cancelDownload(id);
    };

    return { switchTo, activate, stop };
}
