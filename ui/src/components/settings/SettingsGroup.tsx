// A titled card of settings rows, divided by thin lines.
import { Children, cloneElement, isValidElement, type ReactNode } from "react";

type Props = { title?: string; description?: string; children: ReactNode };

export function SettingsGroup({ title, description, children }: Props) {
    return (
        <section className="flex flex-col gap-2">
            {(title || description) && (
                <header className="px-4">
                    {title && <h2 className="text-xs font-medium uppercase tracking-wider text-ink-3">{title}</h2>}
                    {description && <p className="text-xs text-ink-3">{description}</p>}
                </header>
            )}
            <div className="divide-y divide-line rounded-lg border border-line bg-background">
                {Children.map(children, (child) =>
                    isValidElement<{ grouped?: boolean }>(child) && typeof child.type !== "string"
                        ? cloneElement(child, { grouped: true })
                        : child,
                )}
            </div>
        </section>
    );
}
