// The application's menu bar icon in the drawn screens: idle, recording or transcribing.
import { Mic } from "lucide-react";

export type IconState = "idle" | "rec" | "work";

export function MenuBarIcon({ state, id }: { state: IconState; id?: string }) {
    return (
        <span id={id} data-state={state} className="relative inline-grid h-4 w-4 place-items-center">
            <Mic size={12} className={state === "rec" ? "text-error" : state === "work" ? "animate-pulse text-logo-primary" : ""} aria-hidden />
        </span>
    );
}
