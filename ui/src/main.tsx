import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { osFacts } from "./core/ipc";
import { startLanguage } from "./i18n";
import "./styles/main.css";
import { startTheme } from "./theme/theme";

startTheme();
startLanguage();
document.documentElement.dataset.platform = osFacts().platform;

createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
        <App />
    </StrictMode>,
);
