#!/usr/bin/env node
// Builds the small CJK face "Tarvo CJK Subset" that draws native language names (日本語, 한국어,
// 繁體中文, ...) the same on every system: the Han, Hangul and Kana characters those names use, cut
// from Noto Sans CJK (Debian's fonts-noto-cjk) with fontTools (python3-fonttools, python3-brotli).
// Without them the build goes on and the style sheet falls back to the system's CJK faces.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = join(root, "ui/public/fonts");
const SOURCES = { regular: "NotoSansCJK-Regular.ttc", bold: "NotoSansCJK-Bold.ttc" };
const FONT_DIR = "/usr/share/fonts/opentype/noto";
const PYTHON = "/usr/bin/python3";
// Index of "Noto Sans CJK SC" in the collection; the other regions' shapes come with its locl feature.
const SC_INDEX = 2;
const CJK = /[\p{Script=Han}\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}]/u;

function walk(dir) {
    return readdirSync(dir).flatMap((name) => {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) return name === "locales" ? [] : walk(path);
        return /\.(ts|tsx)$/.test(name) && !/\.test\./.test(name) ? [path] : [];
    });
}

function characters() {
    const catalog = JSON.parse(readFileSync(join(root, "src/catalog/catalog.json"), "utf8"));
    const codes = new Set(catalog.models.flatMap((m) => m.languages ?? []));
    const texts = [...codes].map((code) => {
        try {
            return new Intl.DisplayNames([code], { type: "language" }).of(code) ?? "";
        } catch {
            return "";
        }
    });
    texts.push(...walk(join(root, "ui/src")).map((file) => readFileSync(file, "utf8")));
    return [...new Set([...texts.join("")].filter((c) => CJK.test(c)))].sort().join("");
}

function missing() {
    if (!Object.values(SOURCES).every((file) => existsSync(join(FONT_DIR, file)))) return "fonts-noto-cjk is not installed";
    try {
        execFileSync(PYTHON, ["-c", "import fontTools.subset, brotli"], { stdio: "ignore" });
    } catch {
        return "python3-fonttools or python3-brotli is not installed";
    }
    return null;
}

const why = missing();
if (why) {
    console.warn(`build-cjk-font: ${why}; native names use the system's CJK faces`);
    process.exit(0);
}
const text = characters();
mkdirSync(outDir, { recursive: true });
const stamp = join(root, "build", "cjk-subset.txt");
mkdirSync(dirname(stamp), { recursive: true });
const outputs = Object.keys(SOURCES).map((weight) => join(outDir, `cjk-subset-${weight}.woff2`));
if (existsSync(stamp) && readFileSync(stamp, "utf8") === text && outputs.every(existsSync)) process.exit(0);
for (const [weight, file] of Object.entries(SOURCES)) {
    execFileSync(PYTHON, [
        "-m",
        "fontTools.subset",
        join(FONT_DIR, file),
        `--font-number=${SC_INDEX}`,
        `--text=${text}`,
        "--layout-features=*",
        "--flavor=woff2",
        "--name-IDs=*",
        `--output-file=${join(outDir, `cjk-subset-${weight}.woff2`)}`,
    ]);
}
writeFileSync(stamp, text);
console.log(`build-cjk-font: ${[...text].length} characters`);
