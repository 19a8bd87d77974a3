// The page's client of the desktop host: command invocation, events, channels and resource handles.
//
// What the host provides, before the page's scripts run:
// - `__SONVERA_IPC__.invoke(cmd, args)`: resolves with the answer; rejects with the core's error value
//   (a plain value, usually a text) or with an Error object for a fault of the transport itself.
// - `__SONVERA_OS__`: the platform facts ({platform, type, arch}).
// - "plugin:event|listen" {event, target, handler} answers an event id; the host then delivers each
//   event by calling `__SONVERA_IPC_CALLBACK__(handler, {event, id, payload})`.
// - Channel messages reach `__SONVERA_IPC_CALLBACK__(channelId, {index, message} | {index, end: true})`.

export type InvokeArgs = Record<string, unknown>;
export type InvokeOptions = { headers?: Record<string, string> };

export interface CoreTransport {
    invoke(cmd: string, args: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
}

export type OsFacts = { platform: string; type: string; arch: string };

declare global {
    interface Window {
        __SONVERA_IPC__?: CoreTransport;
        __SONVERA_IPC_CALLBACK__?: (id: number, data: unknown) => void;
        __SONVERA_OS__?: OsFacts;
    }
}

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

const callbacks = new Map<number, (data: unknown) => void>();
let nextCallbackId = 1;

window.__SONVERA_IPC_CALLBACK__ = (id, data) => {
    callbacks.get(id)?.(data);
};

export function transformCallback(callback: (data: unknown) => void, once = false): number {
    const id = nextCallbackId++;
    callbacks.set(id, (data) => {
        if (once) callbacks.delete(id);
        callback(data);
    });
    return id;
}

export function unregisterCallback(id: number): void {
    callbacks.delete(id);
}

export function invoke<T>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
    const transport = window.__SONVERA_IPC__;
    if (!transport) return Promise.reject(new Error(`No core connection for "${cmd}"`));
    return transport.invoke(cmd, args, options) as Promise<T>;
}

// A core error arrives as its error value; an Error object is a fault of the page or the transport.
export async function fallible<T>(call: Promise<T>): Promise<Result<T, string>> {
    try {
        return { status: "ok", data: await call };
    } catch (fault) {
        if (fault instanceof Error) throw fault;
        return { status: "error", error: fault as string };
    }
}

export function osFacts(): OsFacts {
    return window.__SONVERA_OS__ ?? { platform: "linux", type: "linux", arch: "x86_64" };
}

// ---- events ----

export type EventTarget =
    | { kind: "Any" }
    | { kind: "AnyLabel"; label: string }
    | { kind: "Window"; label: string }
    | { kind: "Webview"; label: string };

export type Event<T> = { event: string; id: number; payload: T };
export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;
export type ListenOptions = { target?: string | EventTarget };

const registrations = new Map<string, number>();
const registrationKey = (event: string, eventId: number) => `${event}\u0000${eventId}`;

function toTarget(target: string | EventTarget | undefined, fallback: EventTarget): EventTarget {
    if (target === undefined) return fallback;
    return typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
}

function unlistenRegistration(event: string, eventId: number): Promise<unknown> {
    const key = registrationKey(event, eventId);
    const handlerId = registrations.get(key);
    if (handlerId !== undefined) {
        unregisterCallback(handlerId);
        registrations.delete(key);
    }
    return invoke("plugin:event|unlisten", { event, eventId });
}

export async function listen<T>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn> {
    const target = toTarget(options?.target, { kind: "Any" });
    const handlerId = transformCallback((data) => handler(data as Event<T>));
    let eventId: number;
    try {
        eventId = await invoke<number>("plugin:event|listen", { event, target, handler: handlerId });
    } catch (fault) {
        unregisterCallback(handlerId);
        throw fault;
    }
    registrations.set(registrationKey(event, eventId), handlerId);
    return () => {
        void unlistenRegistration(event, eventId).catch(() => undefined);
    };
}

export function once<T>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn> {
    return listen<T>(
        event,
        (e) => {
            void unlistenRegistration(event, e.id).catch(() => undefined);
            handler(e);
        },
        options,
    );
}

export async function emit(event: string, payload?: unknown): Promise<void> {
    await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
    await invoke("plugin:event|emit_to", { target: toTarget(target, { kind: "Any" }), event, payload });
}

// A window's own event operations (window-scoped listens and emits).
export interface EventWindow {
    listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown): Promise<void>;
}

export type EventOperations<T> = {
    listen(handler: EventCallback<T>): Promise<UnlistenFn>;
    once(handler: EventCallback<T>): Promise<UnlistenFn>;
    emit(payload: T): Promise<void>;
};

export type TypedEvent<T> = EventOperations<T> & ((window: EventWindow) => EventOperations<T>);

export function typedEvent<T>(name: string): TypedEvent<T> {
    const forWindow = (win: EventWindow): EventOperations<T> => ({
        listen: (handler) => win.listen<T>(name, handler),
        once: (handler) => win.once<T>(name, handler),
        emit: (payload) => win.emit(name, payload),
    });
    return Object.assign(forWindow, {
        listen: (handler: EventCallback<T>) => listen<T>(name, handler),
        once: (handler: EventCallback<T>) => once<T>(name, handler),
        emit: (payload: T) => emit(name, payload),
    });
}

// ---- channels and resources ----

type ChannelDelivery<T> = { index: number; message: T } | { index: number; end: true };

// A one-way stream from the core, delivered in the order the core sent it.
export class Channel<T> {
    readonly id: number;
    onmessage: (message: T) => void;
    #next = 0;
    #early = new Map<number, T>();
    #endIndex: number | undefined;

    constructor(onmessage: (message: T) => void = () => undefined) {
        this.onmessage = onmessage;
        this.id = transformCallback((data) => this.#receive(data as ChannelDelivery<T>));
    }

    #receive(delivery: ChannelDelivery<T>) {
        if ("end" in delivery) {
            if (delivery.index === this.#next) unregisterCallback(this.id);
            else this.#endIndex = delivery.index;
            return;
        }
        if (delivery.index !== this.#next) {
            this.#early.set(delivery.index, delivery.message);
            return;
        }
        this.onmessage(delivery.message);
        this.#next += 1;
        while (this.#early.has(this.#next)) {
            const message = this.#early.get(this.#next) as T;
            this.#early.delete(this.#next);
            this.onmessage(message);
            this.#next += 1;
        }
        if (this.#next === this.#endIndex) unregisterCallback(this.id);
    }

    toJSON(): string {
        return `__CHANNEL__:${this.id}`;
    }
}

// An object the core keeps for the page (an available update, downloaded bytes).
export class Resource {
    constructor(readonly rid: number) {}

    close(): Promise<void> {
        return invoke<void>("plugin:resources|close", { rid: this.rid });
    }
}
