// The first onboarding step: the languages the user dictates in, the Chinese script when a Chinese
// language is among them, and the interface language.
import { Mic } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { LanguageChipField, LanguageOptionGrid, useLanguagePicker } from "../languages/LanguagePicker";
import { formatLanguageList } from "../languages/spokenLanguages";
import { modelCatalog } from "../models/modelCatalog";
import { supportsLanguage } from "../models/languageCodes";
import { cjkFontClass } from "../i18n/languages";
import { AppLanguageMenu } from "./AppLanguageMenu";
import { CHINESE_SCRIPTS, useOnboarding, type ChineseScript } from "./onboardingState";
import { OnboardingShell, PrimaryButton, ScreenHeader, type Progress } from "./OnboardingShell";

const SCRIPT_CHARACTERS: Record<ChineseScript, { text: string; lang: string }> = {
    "zh-Hans": { text: "简体", lang: "zh-CN" },
    "zh-Hant": { text: "繁體", lang: "zh-TW" },
    "zh-HK": { text: "繁體", lang: "zh-HK" },
};

export const isChineseChoice = (code: string) => code === "zh" || code === "yue";

type Props = {
    progress: Progress;
    onContinue: () => void;
    onChooseAppLanguage: (code: string) => void;
};

export function ProductLogo() {
    return (
        <div className="flex items-center gap-2 pb-3">
            <span className="grid h-9 w-9 place-items-center rounded-card bg-background-ui text-white">
                <Mic size={20} aria-hidden />
            </span>
            <span className="font-display text-lg font-semibold">Sonvera</span>
        </div>
    );
}

export function WelcomeStep({ progress, onContinue, onChooseAppLanguage }: Props) {
    const { t, i18n } = useTranslation();
    const languages = useOnboarding((s) => s.languages);
    const script = useOnboarding((s) => s.script);
    const set = useOnboarding((s) => s.set);

    const picker = useLanguagePicker({
        languages,
        onChange: (next) => {
            const { modelId } = useOnboarding.getState();
            const picked = modelId ? modelCatalog.models.find((m) => m.id === modelId) : undefined;
            const unsupported = picked !== undefined && !next.every((code) => supportsLanguage(picked, code));
            set(unsupported ? { languages: next, modelId: null } : { languages: next });
        },
    });

    useEffect(() => {
        const timer = setTimeout(() => picker.inputRef.current?.focus(), 50);
        return () => clearTimeout(timer);
        // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);

    const chinese = languages.filter(isChineseChoice);
    const weak = languages.filter((code) => modelCatalog.isWeakLanguage(code));
    let hint: string | undefined;
    let tone: "quiet" | "warning" = "quiet";
    if (languages.length === 0) hint = t("onboarding.welcome.hint.pickOne");
    else if (weak.length > 0) {
        hint = t("onboarding.welcome.hint.weak", { count: weak.length, languages: formatLanguageList(weak, i18n.language) });
        tone = "warning";
    }

    return (
        <OnboardingShell
            progress={progress}
            pill={<AppLanguageMenu onChoose={onChooseAppLanguage} />}
            hint={hint}
            hintTone={tone}
            primary={
                <PrimaryButton disabled={languages.length === 0} onClick={onContinue}>
                    {t("onboarding.shell.continue")}
                </PrimaryButton>
            }
        >
            <ProductLogo />
            <ScreenHeader title={t("onboarding.welcome.title")} subtitle={t("onboarding.welcome.subtitle")} />
            <div className="flex min-h-0 flex-1 flex-col gap-3 rounded-panel border border-line p-3">
                <LanguageChipField picker={picker} />
                <div
                    role="group"
                    aria-label={t("onboarding.welcome.languagesLabel")}
                    className="onboarding-fade-bottom min-h-0 flex-1 overflow-y-auto pb-6 [&>div]:grid-cols-3"
                >
                    <LanguageOptionGrid
                        picker={picker}
                        emptyText={t("onboarding.welcome.noMatch", { query: picker.query })}
                    />
                </div>
                {chinese.length > 0 && (
                    <div className="flex flex-wrap items-center gap-3 border-t border-line pt-3">
                        <p className="text-small">
                            {t("onboarding.welcome.chinese.question", {
                                languages: formatLanguageList(chinese, i18n.language),
                            })}
                        </p>
                        <div role="radiogroup" aria-label={t("onboarding.welcome.chinese.label")} className="flex gap-2">
                            {CHINESE_SCRIPTS.map((id) => (
                                <button
                                    key={id}
                                    type="button"
                                    role="radio"
                                    aria-checked={script === id}
                                    onClick={() => set({ script: id })}
                                    className={`flex cursor-pointer items-baseline gap-1.5 rounded-control border px-2.5 py-1 text-small ${
                                        script === id ? "border-background-ui bg-background-ui/10" : "border-line"
                                    }`}
                                >
                                    <span lang={SCRIPT_CHARACTERS[id].lang} className={cjkFontClass(SCRIPT_CHARACTERS[id].text)}>
                                        {SCRIPT_CHARACTERS[id].text}
                                    </span>
                                    <span className="text-ink-2">{t(`onboarding.welcome.chinese.${id}`)}</span>
                                </button>
                            ))}
                        </div>
                    </div>
                )}
            </div>
        </OnboardingShell>
    );
}
