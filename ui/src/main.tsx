import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { osFacts } from "./core/ipc";
import { startLanguage } from "./i18n";
import { MainWindowRoot } from "./shell/MainWindowRoot";
import { useModelStore } from "./stores/modelStore";
import { useTranscriptionJobs } from "./stores/transcriptionJobs";
import "./styles/main.css";
import { startTheme } from "./theme/theme";

startLanguage();
document.documentElement.dataset.platform = osFacts().platform;
startTheme();
void useModelStore.getState().initialize();
void useTranscriptionJobs.getState().start();

createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
        <MainWindowRoot />
    </StrictMode>,
);
