// The settings pages that are still to come show their title.
import { useTranslation } from "react-i18next";
import { SECTIONS, type SectionId } from "./sections";

export function PendingPage({ section }: { section: SectionId }) {
    const { t } = useTranslation();
    const labelKey = SECTIONS.find((s) => s.id === section)?.labelKey ?? "sidebar.general";
    return (
        <section className="flex flex-col gap-3">
            <h1 className="text-title font-semibold">{t(labelKey)}</h1>
        </section>
    );
}
