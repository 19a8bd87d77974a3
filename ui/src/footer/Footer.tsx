// The strip under every settings page: model state and downloads, background jobs, updates, version.
import { useEffect, useState } from "react";
import { appVersion } from "../core/plugins";
import { JobsIndicator } from "./JobsIndicator";
import { ModelSelector } from "./ModelSelector";
import { UpdateChecker } from "./UpdateChecker";

export function Footer({ onShowHistory }: { onShowHistory: () => void }) {
    const [version, setVersion] = useState("");
    useEffect(() => {
        appVersion()
            .then(setVersion)
            .catch((fault) => {
                console.error("Failed to get app version:", fault);
                setVersion("0.1.2");
            });
    }, []);
    return (
        <footer className="w-full border-t border-line pt-3">
            <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-1 px-4 pb-3 text-xs text-ink-2">
                <div className="flex min-w-0 items-center gap-4">
                    <ModelSelector />
                    <JobsIndicator onShowHistory={onShowHistory} />
                </div>
                <div className="flex items-center gap-1">
                    <UpdateChecker />
                    <span>•</span>
                    <span>v{version}</span>
                </div>
            </div>
        </footer>
    );
}
