// The lineup for the models the core lists, on the tier this machine has.
import { useEffect, useMemo, useState } from "react";
import { commands } from "../bindings";
import { useSettingsStore } from "../stores/settingsStore";
import { useModelStore } from "../stores/modelStore";
import type { Tier } from "./catalogTypes";
import { computeLineup, type ModelLineup } from "./lineup";
import { modelCatalog } from "./modelCatalog";

// Whether a graphics processor serves: asked once per use, "accelerated" until the answer arrives.
export function useAcceleratorTier(): Tier {
    const accelerator = useSettingsStore((s) => s.settings?.transcribe_accelerator);
    const [hasGpu, setHasGpu] = useState<boolean | null>(null);
    useEffect(() => {
        let live = true;
        commands
            .getAvailableAccelerators()
            .then((answer) => live && setHasGpu(answer.gpu_devices.length > 0))
            .catch(() => live && setHasGpu(false));
        return () => {
            live = false;
        };
    }, []);
    if (accelerator === "cpu" || hasGpu === false) return "cpu";
    return "accelerated";
}

export function useModelLineup(languages: string[]): ModelLineup {
    const models = useModelStore((s) => s.models);
    const tier = useAcceleratorTier();
    const key = languages.join(",");
    // eslint-disable-next-line react-hooks/exhaustive-deps
    return useMemo(() => computeLineup(modelCatalog, languages, models, tier), [key, models, tier]);
}
