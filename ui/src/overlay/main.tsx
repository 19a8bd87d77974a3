import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import type { Theme } from "../bindings";
import { listen } from "../core/ipc";
import { startLanguage } from "../i18n";
import "../styles/overlay.css";
import { RecordingOverlay } from "./RecordingOverlay";
import { applyTheme, startTheme } from "../theme/theme";

startTheme();
startLanguage();
// The main window changes the theme; the overlay follows it for the page's life.
void listen<Theme>("theme-changed", (event) => applyTheme(event.payload)).catch((fault) =>
    console.error("Failed to listen for theme changes:", fault),
);

createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
        <div id="overlay-root" className="h-full w-full">
            <RecordingOverlay />
        </div>
    </StrictMode>,
);
