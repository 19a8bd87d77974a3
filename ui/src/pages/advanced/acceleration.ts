// The hardware-acceleration dropdown stands for two settings: the accelerator and the GPU device.
import type { AvailableAccelerators, TranscribeAcceleratorSetting } from "../../bindings";

export type AcceleratorOption = { value: string; label: string };

export function memoryText(megabytes: number): string {
    return megabytes >= 1024 ? `${(megabytes / 1024).toFixed(1)} GB` : `${megabytes} MB`;
}

export function acceleratorOptions(available: AvailableAccelerators | null, autoLabel: string): AcceleratorOption[] {
    if (!available) return [];
    const options: AcceleratorOption[] = [];
    if (available.transcribe.includes("auto")) options.push({ value: "auto", label: autoLabel });
    if (available.transcribe.includes("gpu"))
        for (const gpu of available.gpu_devices)
            options.push({ value: `gpu:${gpu.id}`, label: `${gpu.name} (${memoryText(gpu.total_vram_mb)})` });
    if (available.transcribe.includes("cpu")) options.push({ value: "cpu", label: "CPU" });
    return options;
}

export function combinedAccelerator(accelerator: string | null | undefined, device: string | null | undefined): string {
    if (accelerator === "cpu") return "cpu";
    if (accelerator === "gpu" && device) return `gpu:${device}`;
    return "auto";
}

export function shownAccelerator(options: readonly AcceleratorOption[], combined: string): string | null {
    if (options.some((o) => o.value === combined)) return combined;
    return options[0]?.value ?? null;
}

export function splitAccelerator(value: string): { accelerator: TranscribeAcceleratorSetting; device: string | null } {
    if (value === "cpu") return { accelerator: "cpu", device: null };
    if (value.startsWith("gpu:")) return { accelerator: "gpu", device: value.slice(4) };
    return { accelerator: "auto", device: null };
}
