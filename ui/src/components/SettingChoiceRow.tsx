// A settings row holding one choice; the shared dropdown controls take its place in the settings pages.
type Option = { value: string; label: string; lang?: string };

type Props = {
    id: string;
    title: string;
    description: string;
    value: string;
    options: Option[];
    onSelect: (value: string) => void;
};

export function SettingChoiceRow({ id, title, description, value, options, onSelect }: Props) {
    return (
        <div className="flex min-h-12 items-center justify-between gap-4 rounded-lg border border-line px-4 py-2">
            <div className="max-w-2/3">
                <label htmlFor={id} className="text-sm font-medium">
                    {title}
                </label>
                <p className="text-xs text-ink-3">{description}</p>
            </div>
            <select
                id={id}
                value={value}
                onChange={(e) => onSelect(e.target.value)}
                className="min-w-[200px] rounded-md border border-line-strong bg-wash px-2 py-1 text-sm font-semibold"
            >
                {options.map((o) => (
                    <option key={o.value} value={o.value} lang={o.lang}>
                        {o.label}
                    </option>
                ))}
            </select>
        </div>
    );
}
