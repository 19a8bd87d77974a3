// A shortcut drawn as key caps, raised when idle and sunk while the keys are down.
import { osFacts } from "../../core/ipc";
import { formatKeycapText as keycapText, keycapLabels as labelsFor, osTypeOf } from "../../shortcuts/keyNames";

// The caps follow the keyboard of this system: symbols on macOS, key names elsewhere.
export const keycapLabels = (binding: string) => labelsFor(binding, osTypeOf(osFacts().type));
export const formatKeycapText = (binding: string) => keycapText(binding, osTypeOf(osFacts().type));

const SIZES = { line: "h-[30px] min-w-[30px] rounded-[7px] text-small", laptop: "h-6 min-w-6 rounded-[5px] text-label", text: "h-[25px] min-w-[25px] rounded-[6px] text-label" };

export function Keycaps({ binding, pressed = false, size = "text" }: { binding: string; pressed?: boolean; size?: keyof typeof SIZES }) {
    return (
        <span className="inline-flex items-center gap-1 align-middle" role="img" aria-label={formatKeycapText(binding)}>
            {keycapLabels(binding).map((label, i) => (
                <span
                    key={i}
                    data-pressed={pressed}
                    className={`inline-grid place-items-center border border-plum/30 px-1.5 font-medium text-plum transition-[transform,box-shadow,background-color] duration-[70ms] dark:text-text ${SIZES[size]} ${
                        pressed ? "translate-y-[3px] bg-plum/15 shadow-none" : "bg-background shadow-[0_3px_0_var(--color-line-strong)]"
                    }`}
                >
                    {label}
                </span>
            ))}
        </span>
    );
}

const SLOT_WIDTHS = { line: "w-[88px]", laptop: "w-16", text: "w-16" };

// The keys of a capture in progress: sunk with a dashed border; an empty dashed slot until a key comes.
export function PartialKeys({ partial, size = "text", label }: { partial: string; size?: keyof typeof SIZES; label?: string }) {
    if (partial === "")
        return (
            <span className={`inline-grid place-items-center border border-dashed border-plum/40 text-label text-ink-3 ${SIZES[size]} ${SLOT_WIDTHS[size]}`}>
                {label}
            </span>
        );
    return (
        <span className="inline-flex items-center gap-1 align-middle" role="img" aria-label={formatKeycapText(partial)}>
            {keycapLabels(partial).map((key, i) => (
                <span key={i} className={`inline-grid translate-y-[3px] place-items-center border border-dashed border-plum/40 bg-plum/15 px-1.5 font-medium text-plum dark:text-text ${SIZES[size]}`}>
                    {key}
                </span>
            ))}
        </span>
    );
}
