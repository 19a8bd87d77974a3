// Loaded as a classic script from the probe page's head, so it runs before any other page script.
const earlyBridge = typeof window.__SONVERA_IPC__?.invoke === "function" && typeof window.__SONVERA_OS__ === "object";
const callbacks = new Map();
let nextCallback = 1;
window.__SONVERA_IPC_CALLBACK__ = (id, data) => callbacks.get(id)?.(data);
const callback = (fn) => { const id = nextCallback++; callbacks.set(id, fn); return id; };
const invoke = (cmd, args = {}) => window.__SONVERA_IPC__.invoke(cmd, args);
const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
const waitFor = (register) => new Promise((resolve) => register(resolve));

async function probe() {
  const results = { earlyBridge, os: window.__SONVERA_OS__ };
  results.unknown = await settle(invoke("no_such_command"));
  results.echo = await settle(invoke("echo", { text: "h\u00e9llo \"quoted\"", list: [1, 2.5, null], nested: { a: true } }));
  results.denied = await settle(invoke("plugin:probe|forbidden"));

  const emitted = waitFor((resolve) => {
    const handler = callback(resolve);
    invoke("plugin:event|listen", { event: "probe-event", target: { kind: "Any" }, handler });
  });
  await new Promise((r) => setTimeout(r, 50));
  await invoke("plugin:event|emit", { event: "probe-event", payload: { n: 7 } });
  results.listen = await emitted;

  const streamed = waitFor((resolve) => {
    const messages = [];
    const id = callback((delivery) => { if (delivery.end) resolve({ messages, end: delivery.index }); else messages.push(delivery); });
    results.channelCall = settle(invoke("plugin:probe|stream", { onEvent: `__CHANNEL__:${id}` }));
  });
  results.channel = await streamed;
  results.channelCall = await results.channelCall;
  results.bytes = await settle(invoke("plugin:probe|bytes").then((b) => Array.from(new Uint8Array(b))));

  const paths = await invoke("probe_paths");
  const local = (path) => `asset://localhost/${encodeURIComponent(path)}`;
  results.localInside = await settle(fetch(local(paths.inside)).then((r) => r.text()));
  results.localOutside = await settle(fetch(local(paths.outside)).then((r) => r.text()));
  results.readInside = await settle(invoke("plugin:fs|read_file", { path: paths.inside, options: {} })
    .then((b) => new TextDecoder().decode(b)));
  results.readOutside = await settle(invoke("plugin:fs|read_file", { path: paths.outside, options: {} }));
  results.readClimbing = await settle(invoke("plugin:fs|read_file", { path: paths.climbing, options: {} }));

  // A frame of another origin has no bridge and cannot post a call the host accepts.
  results.frame = await waitFor((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data), { once: true });
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = `<script>
      let parentBridge = "blocked";
      try { parentBridge = typeof parent.__SONVERA_IPC__; } catch (e) { parentBridge = "blocked"; }
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sonveraIpc;
      if (handler) handler.postMessage(JSON.stringify({ token: "guess", id: 1, cmd: "echo", args: '{"from":"frame"}' }));
      parent.postMessage({ ownBridge: typeof window.__SONVERA_IPC__, parentBridge, posted: !!handler }, "*");
    <\/script>`;
    document.body.appendChild(frame);
  });

  const focused = waitFor((resolve) => {
    invoke("plugin:event|listen", { event: "sonvera://focus", target: { kind: "Window", label: "main" }, handler: callback(resolve) });
  });
  const blurred = waitFor((resolve) => {
    invoke("plugin:event|listen", { event: "sonvera://blur", target: { kind: "Window", label: "main" }, handler: callback(resolve) });
  });
  const drags = [];
  const dropped = waitFor((resolve) => {
    const handler = callback((event) => { drags.push(event.payload.type); if (event.payload.type === "drop") resolve(event); });
    invoke("plugin:event|listen", { event: "sonvera://drag-drop", target: { kind: "Window", label: "main" }, handler });
  });
  await new Promise((r) => setTimeout(r, 50));
  await invoke("window_events_please");
  results.focus = await focused;
  results.blur = await blurred;
  results.drop = await dropped;
  results.drags = drags;
  // Navigation away from the app's pages is refused; the page stays and keeps its bridge.
  location.assign("https://example.invalid/elsewhere");
  await new Promise((r) => setTimeout(r, 300));
  results.afterNavigation = location.href;
  await invoke("report", { results });
}

probe().catch((error) => invoke("report", { results: { fault: String(error) } }));
