import { Mic } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { AppSettings } from "../bindings";
import { listedSections, type SectionId } from "./sections";

type Props = { settings: AppSettings | null; active: SectionId; onSelect: (id: SectionId) => void };

export function Sidebar({ settings, active, onSelect }: Props) {
    const { t } = useTranslation();
    return (
        <nav className="flex h-full w-40 shrink-0 flex-col overflow-y-auto border-e border-line max-sm:w-14">
            <div className="m-4 flex w-[120px] items-center gap-2 max-sm:mx-auto max-sm:w-auto">
                <span className="flex h-7 w-7 items-center justify-center rounded-lg bg-gradient-to-b from-[#4272e6] to-[#7ba7f0]">
                    <Mic size={16} color="white" aria-hidden />
                </span>
                <span className="font-bold text-text max-sm:sr-only">Sonvera</span>
            </div>
            <ul className="flex flex-col border-t border-line px-2 pt-2">
                {listedSections(settings).map(({ id, labelKey, Icon }) => {
                    const label = t(labelKey);
                    const selected = id === active;
                    return (
                        <li key={id}>
                            <button
                                type="button"
                                aria-current={selected ? "page" : undefined}
                                title={label}
                                onClick={() => onSelect(id)}
                                className={`flex w-full items-center gap-2 rounded-lg p-2 text-start ${
                                    selected ? "bg-logo-primary/80" : "opacity-85 hover:bg-line hover:opacity-100"
                                }`}
                            >
                                <Icon size={24} aria-hidden className="shrink-0" />
                                <span className="truncate text-sm font-medium max-sm:sr-only" title={label}>
                                    {label}
                                </span>
                            </button>
                        </li>
                    );
                })}
            </ul>
        </nav>
    );
}
