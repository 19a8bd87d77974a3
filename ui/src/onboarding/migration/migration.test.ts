import { describe, expect, it } from "vitest";
import type { ModelInfo, RetiredModel } from "../../bindings";
import { inUseFirst, pairsOf, remainingSeconds } from "./migration";

const info = (id: string, repo: string) => ({ id, source: { HuggingFace: { repo_id: repo, revision: "r" } } }) as unknown as ModelInfo;
const retired = (id: string, repo: string): RetiredModel => ({ id, name: id, size_mb: 100, replacement_repo: repo });

describe("model migration", () => {
    it("pairs each retired model with the first model of its replacement's repository and drops the rest", () => {
        const models = [info("a-new", "hub/a"), info("a-copy", "hub/a"), info("b-new", "hub/b")];
        const pairs = pairsOf([retired("a", "hub/a"), retired("c", "hub/c"), retired("b", "hub/b")], models);
        expect(pairs.map((p) => [p.retired.id, p.replacement.id])).toEqual([
            ["a", "a-new"],
            ["b", "b-new"],
        ]);
        expect(inUseFirst([retired("a", ""), retired("b", ""), retired("c", "")], "b").map((r) => r.id)).toEqual(["b", "a", "c"]);
    });

    it("tells the remaining time only when every running download reports a speed", () => {
        const progress = (downloaded: number, total: number, bytes_per_sec?: number) => ({
            model_id: "x",
            downloaded,
            total,
            percentage: 0,
            bytes_per_sec,
        });
        expect(
            remainingSeconds([
                { state: 50, sizeMb: 1, progress: progress(500, 1500, 100) },
                { state: 50, sizeMb: 1, progress: progress(0, 0, 100) },
            ]),
        ).toEqual({ seconds: (1000 + 524288) / 200, speed: 200 });
        expect(remainingSeconds([{ state: 10, sizeMb: 1, progress: progress(1, 10, 100) }, { state: 0, sizeMb: 1, progress: undefined }])).toEqual({
            seconds: null,
            speed: 100,
        });
    });
});
