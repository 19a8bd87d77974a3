// A selectable folder path with a button that opens it in the file manager.
import { useTranslation } from "react-i18next";
import { Button } from "../../components/settings/Button";

type Props = { path: string; onOpen: () => void; disabled?: boolean };

export function PathDisplay({ path, onOpen, disabled = false }: Props) {
    const { t } = useTranslation();
    return (
        <div className="flex items-center gap-2">
            <div className="min-w-0 flex-1 cursor-text select-text break-all rounded-lg border border-line-strong bg-wash p-2 font-mono text-xs">
                {path}
            </div>
            <Button variant="secondary" size="sm" onClick={onOpen} disabled={disabled || path === ""}>
                {t("common.open")}
            </Button>
        </div>
    );
}
