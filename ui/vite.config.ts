/// <reference types="vitest/config" />
import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
    plugins: [react(), tailwindcss()],
    // Pages are served from the executable's own scheme, so asset paths stay root-relative.
    base: "/",
    build: {
        outDir: "dist",
        emptyOutDir: true,
        target: "es2022",
        rollupOptions: {
            input: {
                main: resolve(__dirname, "index.html"),
                overlay: resolve(__dirname, "src/overlay/index.html"),
            },
        },
    },
    test: {
        environment: "jsdom",
        include: ["src/**/*.test.{ts,tsx}"],
        setupFiles: ["src/test/setup.ts"],
    },
});
