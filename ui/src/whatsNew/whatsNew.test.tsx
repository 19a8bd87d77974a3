import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { notesFrom, RELEASE_NOTES } from "./releaseNotes";
import { ReleaseNoteView } from "./ReleaseNoteView";
import { chooseReleaseNote, compareVersions, parseVersion } from "./versions";

describe("release notes", () => {
    it("parses versions with a leading v and ignores what follows three numbers", () => {
        expect(parseVersion(" v1.2.3-beta ")).toEqual([1, 2, 3]);
        expect(parseVersion("V0.9.7")).toEqual([0, 9, 7]);
        for (const bad of ["1.2", "", "latest", "1.2.x"]) expect(parseVersion(bad)).toBeNull();
        expect(compareVersions("0.9.0", "0.10.0")).toBeLessThan(0);
        expect(compareVersions("1.2", "0.1.0")).toBe(0);
    });

    it("carries the two built-in notes and not the authors' README", () => {
        expect(RELEASE_NOTES.map((n) => n.version).sort()).toEqual(["0.9.0", "0.9.7"]);
        expect(notesFrom({ "./notes/README.md": "x", "./notes/1.0.0.md": "y", "./notes/v2.0.0.md": "z" })).toEqual([
            { version: "1.0.0", markdown: "y" },
        ]);
    });

    it.each([
        ["1.0.2", "1.0.2", null],
        ["1.0.2", "", "0.9.7"],
        ["0.9.7", "0.9.0", "0.9.7"],
        ["0.9.6", "0.9.5", null],
        ["0.9.6", "", "0.9.0"],
        ["v1.0.2", "", "0.9.7"],
        ["1.0", "", null],
    ])("running %s after seeing %j shows %s", (current, seen, shown) => {
        expect(chooseReleaseNote(RELEASE_NOTES, current, seen)?.version ?? null).toBe(shown);
    });

    it("drops raw HTML, deep headings, foreign images and links it cannot open", () => {
        const { container } = render(
            <ReleaseNoteView
                markdown={[
                    "## Kept",
                    "#### Gone heading",
                    "<b>raw</b> text",
                    "![x](https://example.com/a.png) ![y](/release-notes/../a.png) ![z](/release-notes/0.9.7/a.png)",
                    "[relative](docs/page) [web](https://sonvera.org) [script](javascript:alert(1))",
                    "`inline` and\n\n```sh\nrun\n```",
                ].join("\n\n")}
            />,
        );
        expect(container.querySelector("h2")?.textContent).toBe("Kept");
        expect(container.textContent).not.toContain("Gone heading");
        expect(container.innerHTML).not.toContain("<b>");
        expect([...container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(["/release-notes/0.9.7/a.png"]);
        expect([...container.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://sonvera.org"]);
        expect(container.textContent).toContain("relative");
        expect(container.textContent).toContain("script");
        expect(container.querySelector("pre code")?.className).toContain("block");
    });
});
