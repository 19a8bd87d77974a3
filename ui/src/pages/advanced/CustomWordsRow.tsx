// Names and terms the models are helped to recognise: a field to add one and the list to remove from.
import { X } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Button } from "../../components/settings/Button";
import { SettingsRow } from "../../components/settings/SettingsRow";
import { TextInput } from "../../components/settings/TextInput";
import { useSettings } from "../../stores/useSettings";
import { canAddCustomWord, cleanCustomWord } from "./customWords";

// The row draws its own frame: the word list sits under it in the same group cell.
export function CustomWordsRow(_: { grouped?: boolean }) {
    const { t } = useTranslation();
    const { settings, updateSetting, isUpdating } = useSettings();
    const [text, setText] = useState("");
    const words = settings?.custom_words ?? [];
    const busy = isUpdating("custom_words");
    const cleaned = cleanCustomWord(text);

    const add = () => {
        if (!canAddCustomWord(cleaned)) return;
        if (words.includes(cleaned)) {
            toast.error(t("settings.advanced.customWords.duplicate", { word: cleaned }));
            return;
        }
        void updateSetting("custom_words", [...words, cleaned]);
        setText("");
    };
    const title = t("settings.advanced.customWords.title");
    return (
        <div>
            <SettingsRow title={title} description={t("settings.advanced.customWords.description")} grouped>
                <TextInput
                    variant="compact"
                    className="max-w-40"
                    aria-label={title}
                    placeholder={t("settings.advanced.customWords.placeholder")}
                    value={text}
                    disabled={busy}
                    onChange={(e) => setText(e.target.value)}
                    onKeyDown={(e) => {
                        if (e.key !== "Enter") return;
                        e.preventDefault();
                        add();
                    }}
                />
                <Button variant="primary" size="md" disabled={!canAddCustomWord(cleaned) || busy} onClick={add}>
                    {t("settings.advanced.customWords.add")}
                </Button>
            </SettingsRow>
            {words.length > 0 && (
                <div className="flex flex-wrap gap-1 px-4 pb-2">
                    {words.map((word, index) => (
                        <Button
                            key={`${word}-${index}`}
                            variant="secondary"
                            size="sm"
                            disabled={busy}
                            aria-label={t("settings.advanced.customWords.remove", { word })}
                            onClick={() => void updateSetting("custom_words", words.filter((w) => w !== word))}
                            className="inline-flex items-center gap-1"
                        >
                            {word}
                            <X size={12} aria-hidden />
                        </Button>
                    ))}
                </div>
            )}
        </div>
    );
}
