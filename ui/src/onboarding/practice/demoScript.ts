// The demonstration's two scenes, their events on a timeline, and the sentence that lands.
import type { ChineseScript } from "../onboardingState";

export type DemoMode = "hold" | "tap";
export type DemoEvent = "reset" | "point" | "click" | "press" | "lift" | "release" | "land";

export type DemoScript = { events: [number, DemoEvent][]; length: number; still: number };

export const DEMO_SCRIPTS: Record<DemoMode, DemoScript> = {
    hold: {
        events: [[0, "reset"], [300, "point"], [1200, "click"], [2400, "press"], [4400, "release"], [5200, "land"]],
        length: 7200,
        still: 3400,
    },
    tap: {
        events: [[0, "reset"], [300, "point"], [1200, "click"], [2400, "press"], [2580, "lift"], [5400, "press"], [5580, "release"], [6180, "land"]],
        length: 8180,
        still: 4000,
    },
};
export const STILL_FRAME_MS = 5000;

const ENGLISH: Record<DemoMode, string> = {
    hold: "Yes! Running ten minutes late, save me a seat.",
    tap: "Picnic in the park on Saturday, then dinner at Rosa's. Bring the blue blanket and the good speaker.",
};

const SAMPLES: Record<string, string> = {
    es: "Oye, ¿podemos mover la revisión de diseño de mañana a las tres? Quiero un poco más de tiempo para terminar las maquetas.",
    fr: "Est-ce qu'on peut décaler la revue de design de demain à quinze heures ? J'aimerais un peu plus de temps pour finir les maquettes.",
    de: "Können wir die Design-Besprechung morgen auf drei Uhr verschieben? Ich brauche noch etwas Zeit für die Entwürfe.",
    ja: "明日のデザインレビューを三時に変更できますか？モックアップを仕上げる時間が少し欲しいです。",
    ko: "내일 디자인 리뷰를 세 시로 옮길 수 있을까요? 시안을 마무리할 시간이 조금 더 필요해요.",
    "zh-Hans": "我们明天的设计评审能改到三点吗？我想多一点时间把原型做完。",
    "zh-Hant": "我們明天的設計評審能改到三點嗎？我想多一點時間把原型做完。",
    "zh-HK": "我哋聽日嘅設計評審可唔可以改到三點？我想多啲時間做完個原型。",
    pt: "Podemos mudar a revisão de design de amanhã para as três? Quero um pouco mais de tempo para terminar os protótipos.",
    ru: "Можем перенести завтрашний дизайн-ревью на три часа? Хочу ещё немного времени, чтобы доделать макеты.",
    it: "Possiamo spostare la revisione del design di domani alle tre? Vorrei un po' più di tempo per finire i prototipi.",
};

export function splitSentences(text: string): string[] {
    return text
        .split(/(?<=[?？。！!.])\s*/u)
        .map((piece) => piece.trim())
        .filter((piece) => piece !== "");
}

// "tap" uses the second language when there is one; a language without a sample speaks English.
export function sampleSentence(languages: readonly string[], script: ChineseScript, mode: DemoMode): { text: string; language: string } {
    const r = mode === "hold" ? 0 : 1;
    const list = languages.length > 0 ? languages : ["en"];
    const language = list[r % list.length] as string;
    const entry = SAMPLES[language === "zh" || language === "yue" ? script : language];
    if (!entry) return { text: ENGLISH[mode], language: "en" };
    const sentences = splitSentences(entry);
    return { text: sentences[r % sentences.length] as string, language };
}

export type DemoScene = {
    mode: DemoMode;
    phrase: 0 | 1 | 2;
    pointer: "rest" | "field" | "gone";
    clicks: number;
    focused: boolean;
    keyDown: boolean;
    pill: "hidden" | "rec" | "work";
    landed: { text: string; language: string; fresh: boolean; key: number };
};

export const initialScene = (mode: DemoMode = "hold"): DemoScene => ({
    mode,
    phrase: 0,
    pointer: "rest",
    clicks: 0,
    focused: false,
    keyDown: false,
    pill: "hidden",
    landed: { text: "", language: "en", fresh: false, key: 0 },
});

export function applyDemoEvent(
    scene: DemoScene,
    event: DemoEvent,
    context: { mode: DemoMode; animated: boolean; sentence: () => { text: string; language: string } },
): DemoScene {
    switch (event) {
        case "reset":
            return { ...initialScene(context.mode), clicks: scene.clicks, landed: { ...scene.landed, text: "", fresh: false } };
        case "point":
            return { ...scene, pointer: "field" };
        case "click":
            return { ...scene, pointer: "field", focused: true, clicks: context.animated ? scene.clicks + 1 : scene.clicks };
        case "press":
            return {
                ...scene,
                keyDown: true,
                pointer: context.animated ? "gone" : "field",
                pill: scene.pill === "hidden" ? "rec" : scene.pill,
                phrase: 1,
            };
        case "lift":
            return { ...scene, keyDown: false };
        case "release":
            return { ...scene, keyDown: false, pill: "work", phrase: 2 };
        case "land": {
            const sentence = context.sentence();
            return { ...scene, pill: "hidden", landed: { ...sentence, fresh: context.animated, key: scene.landed.key + 1 } };
        }
    }
}
