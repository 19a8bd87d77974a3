// Loads a folder path from the core once, keeping the error text when it cannot be had.
import { useEffect, useState } from "react";
import type { Result } from "../../bindings";

export type FolderPath = { path: string; loading: boolean; error: string | null };

export function useFolderPath(load: () => Promise<Result<string, string>>, fallbackError: string): FolderPath {
    const [state, setState] = useState<FolderPath>({ path: "", loading: true, error: null });
    useEffect(() => {
        let live = true;
        load()
            .then((answer) => {
                if (!live) return;
                if (answer.status === "ok") setState({ path: answer.data, loading: false, error: null });
                else setState({ path: "", loading: false, error: answer.error });
            })
            .catch((fault: unknown) => {
                const message = fault instanceof Error ? fault.message : "";
                if (live) setState({ path: "", loading: false, error: message || fallbackError });
            });
        return () => {
            live = false;
        };
    }, [load, fallbackError]);
    return state;
}
