// A release note's Markdown, with raw HTML dropped, a short list of elements kept and only safe
// addresses followed.
import type { MouseEvent, ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import { openUrl } from "../core/plugins";

const ALLOWED = ["a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul"];

export function isNoteImage(src: unknown): src is string {
    return typeof src === "string" && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}

export function isOpenableLink(href: unknown): href is string {
    if (typeof href !== "string") return false;
    try {
        return ["http:", "https:", "mailto:"].includes(new URL(href).protocol);
    } catch {
        return false;
    }
}

function NoteLink({ href, children }: { href?: string; children?: ReactNode }) {
    if (!isOpenableLink(href)) return <>{children}</>;
    const follow = (event: MouseEvent) => {
        event.preventDefault();
        openUrl(href).catch((fault) => console.error("Failed to open release note link:", fault));
    };
    return (
        <a
            href={href}
            rel="noreferrer"
            referrerPolicy="no-referrer"
            onClick={follow}
            className="text-logo-primary underline decoration-logo-primary underline-offset-2"
        >
            {children}
        </a>
    );
}

const COMPONENTS: Components = {
    h1: ({ children }) => <h1 className="text-base font-semibold leading-snug">{children}</h1>,
    h2: ({ children }) => <h2 className="text-[15px] font-semibold leading-snug">{children}</h2>,
    h3: ({ children }) => <h3 className="text-sm font-semibold leading-snug">{children}</h3>,
    p: ({ children }) => <p className="text-sm leading-relaxed">{children}</p>,
    ul: ({ children }) => <ul className="flex list-disc flex-col gap-1 ps-5 text-sm leading-relaxed">{children}</ul>,
    ol: ({ children }) => <ol className="flex list-decimal flex-col gap-1 ps-5 text-sm leading-relaxed">{children}</ol>,
    li: ({ children }) => <li className="ps-1 marker:text-ink-3">{children}</li>,
    hr: () => <hr className="border-line" />,
    img: ({ src, alt }) =>
        isNoteImage(src) ? (
            <img src={src} alt={alt ?? ""} loading="lazy" decoding="async" className="mx-auto block max-h-[18rem] max-w-full object-contain" />
        ) : null,
    blockquote: ({ children }) => (
        <blockquote className="border-s-2 border-logo-primary/50 ps-3 text-sm leading-relaxed text-ink-2">{children}</blockquote>
    ),
    code: ({ className, children }) =>
        className?.startsWith("language-") ? (
            <code className="block whitespace-pre font-mono text-xs">{children}</code>
        ) : (
            <code className="rounded-sm bg-wash px-1 py-0.5 font-mono text-[0.85em]">{children}</code>
        ),
    pre: ({ children }) => <pre className="overflow-x-auto rounded-md bg-wash p-3 text-xs leading-relaxed">{children}</pre>,
    a: ({ href, children }) => <NoteLink href={href}>{children}</NoteLink>,
};

export function ReleaseNoteView({ markdown }: { markdown: string }) {
    return (
        <div className="flex flex-col gap-3">
            <Markdown
                skipHtml
                allowedElements={ALLOWED}
                unwrapDisallowed={false}
                urlTransform={defaultUrlTransform}
                components={COMPONENTS}
            >
                {markdown}
            </Markdown>
        </div>
    );
}
