import { Loader2, Trash2, TriangleAlert } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands, type RetiredModel } from "../../bindings";
import { formatModelSize } from "../../models/format";

// Old-format models that no longer load, offered for deletion (the one in use stays for the migration).
export function RetiredNotice({ currentModel }: { currentModel: string }) {
    const { t } = useTranslation();
    const [retired, setRetired] = useState<RetiredModel[]>([]);
    const [working, setWorking] = useState(false);

    const load = async () => {
        try {
            setRetired(await commands.getRetiredModels());
        } catch {
            setRetired([]);
        }
    };
    useEffect(() => {
        void load();
    }, []);

    const offered = retired.filter((m) => m.id !== currentModel);
    if (offered.length === 0) return null;

    const remove = async () => {
        setWorking(true);
        let failures = 0;
        for (const model of offered) {
            try {
                const answer = await commands.deleteRetiredModel(model.id);
                if (answer.status === "error") {
                    console.warn(`Failed to delete retired model ${model.id}:`, answer.error);
                    failures += 1;
                }
            } catch (fault) {
                console.warn(`Failed to delete retired model ${model.id}:`, fault);
                failures += 1;
            }
        }
        await load();
        setWorking(false);
        if (failures === 0) toast.success(t("settings.models.retiredNotice.deleted"));
        else toast.error(t("settings.models.retiredNotice.deleteFailed"));
    };

    const size = formatModelSize(offered.reduce((sum, m) => sum + m.size_mb, 0));
    return (
        <div role="status" className="flex items-center gap-3 rounded-card bg-warning-wash/15 px-4 py-3">
            <TriangleAlert size={18} aria-hidden className="shrink-0 text-warning" />
            <div className="flex-1">
                <p className="text-small font-medium">{t("settings.models.retiredNotice.title")}</p>
                <p className="text-label text-ink-3">{t("settings.models.retiredNotice.description", { size })}</p>
            </div>
            <button
                type="button"
                disabled={working}
                onClick={() => void remove()}
                className="flex items-center gap-1.5 rounded-control border border-warning px-3 py-1 text-label font-medium text-warning disabled:opacity-60"
            >
                {working ? <Loader2 size={13} aria-hidden className="animate-spin" /> : <Trash2 size={13} aria-hidden />}
                {t("settings.models.retiredNotice.delete")}
            </button>
        </div>
    );
}
