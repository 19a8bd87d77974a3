// Background transcriptions of history entries that are waiting or running, for the whole page.
import { toast } from "sonner";
import { create } from "zustand";
import { events, type TranscriptionJobStatus } from "../bindings";
import i18n from "../i18n";

type JobsState = { jobs: Map<number, TranscriptionJobStatus>; started: boolean; start(): Promise<void> };

export function createTranscriptionJobs() {
    return create<JobsState>()((set, get) => ({
        jobs: new Map(),
        started: false,
        async start() {
            if (get().started) return;
            set({ started: true });
            try {
                await events.transcriptionJob.listen(({ payload }) => {
                    const { entry_id: id, status } = payload;
                    set((s) => {
                        const jobs = new Map(s.jobs);
                        if (status.state === "queued" || status.state === "running") jobs.set(id, status);
                        else jobs.delete(id);
                        return { jobs };
                    });
                    if (status.state === "failed") {
                        console.error(`Transcription of entry ${id} failed:`, status);
                        toast.error(i18n.t("settings.history.transcribeFailed"));
                    }
                });
            } catch (fault) {
                console.error("Failed to follow transcription jobs:", fault);
            }
        },
    }));
}

export const useTranscriptionJobs = createTranscriptionJobs();

// Views re-render when this changes.
export const useJobsBusy = () => useTranscriptionJobs((s) => s.jobs.size > 0);
// For code that decides at once.
export const jobsBusyNow = () => useTranscriptionJobs.getState().jobs.size > 0;
