// Every locale carries the English keys with the same placeholders and tags, and each text that
// depends on a count has every plural form its language's rules select.
import { describe, expect, it } from "vitest";
import { resources } from "../i18n";

type Tree = { [key: string]: string | Tree };

const PLURAL = /_(zero|one|two|few|many|other)$/;

function flatten(tree: Tree, prefix = ""): Map<string, string> {
    const out = new Map<string, string>();
    for (const [key, value] of Object.entries(tree)) {
        const path = prefix ? `${prefix}.${key}` : key;
        if (typeof value === "string") out.set(path, value);
        else for (const [k, v] of flatten(value, path)) out.set(k, v);
    }
    return out;
}

const placeholders = (text: string) => new Set([...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]));
const tags = (text: string) => [...text.matchAll(/<(\/?)(\w+)(\s*\/)?>/g)].map((m) => m[0].replace(/\s/g, "")).sort();

const english = flatten(resources.en.translation);
const pluralBases = new Set([...english.keys()].filter((k) => PLURAL.test(k)).map((k) => k.replace(PLURAL, "")));
const locales = Object.keys(resources).filter((code) => code !== "en");

describe("translation resources", () => {
    it("exist for the 26 interface languages", () => {
        expect(Object.keys(resources)).toHaveLength(26);
    });

    it("give every English text a text of its own", () => {
        for (const [key, text] of english) expect(text.trim(), key).not.toBe("");
    });

    describe.each(locales)("%s", (code) => {
        const texts = flatten(resources[code].translation);
        const rules = new Intl.PluralRules(code);
        const categories = rules.resolvedOptions().pluralCategories;
        const numbersOf = (form: string) => Array.from({ length: 201 }, (_, n) => rules.select(n)).filter((f) => f === form).length;

        it("has the English keys and only the plural forms its rules add", () => {
            const missing = [...english.keys()].filter((k) => !texts.has(k));
            const extra = [...texts.keys()].filter((k) => {
                if (english.has(k)) return false;
                const form = PLURAL.exec(k)?.[1];
                return !(form && pluralBases.has(k.replace(PLURAL, "")) && categories.includes(form as never));
            });
            expect({ missing, extra }).toEqual({ missing: [], extra: [] });
        });

        it("has every plural form its language selects", () => {
            const missing = [...pluralBases].flatMap((base) =>
                categories.filter((form) => !texts.has(`${base}_${form}`)).map((form) => `${base}_${form}`),
            );
            expect(missing).toEqual([]);
        });

        it("keeps the placeholders and tags of the English text", () => {
            const mismatches: string[] = [];
            for (const [key, text] of texts) {
                if (!text.trim()) mismatches.push(`${key}: empty`);
                const base = key.replace(PLURAL, "");
                const reference = pluralBases.has(base) ? (english.get(`${base}_other`) as string) : english.get(key);
                if (reference === undefined) continue;
                const want = placeholders(reference);
                const got = placeholders(text);
                // A form that stands for one number only may write it out ("1 shortcut"); any other
                // form must show the count.
                const form = PLURAL.exec(key)?.[1];
                if (pluralBases.has(base) && form && numbersOf(form) <= 1) want.delete("count"), got.delete("count");
                if ([...want].sort().join() !== [...got].sort().join()) mismatches.push(`${key}: placeholders`);
                if (tags(reference).join() !== tags(text).join()) mismatches.push(`${key}: tags`);
            }
            expect(mismatches).toEqual([]);
        });
    });

    it("carry the shortcut change's prompts, the Linux texts, the microphone's loading text and the tray group", () => {
        const wanted = [
            "onboarding.demo.change",
            "onboarding.demo.cancel",
            "onboarding.demo.addKey",
            "onboarding.demo.pressKeys",
            "onboarding.linux.tryIt",
            "onboarding.linux.done",
            "settings.sound.microphone.loading",
        ];
        expect(wanted.filter((k) => !english.has(k))).toEqual([]);
        expect([...english.keys()].filter((k) => k.startsWith("tray."))).toHaveLength(9);
    });

    // German speaks to the user as "du" throughout; "Ihr", "Ihnen" and "<verb>en Sie" are the formal form.
    it("address the user in German in one way", () => {
        const formal = /\b(Ihr|Ihre|Ihren|Ihrem|Ihrer|Ihres|Ihnen)\b|\b\w+en Sie\b/;
        const german = flatten(resources.de.translation);
        expect([...german].filter(([, text]) => formal.test(text)).map(([key]) => key)).toEqual([]);
    });
});
