// The script every top-level page of the app gets before its own scripts: the invoke transport and the
// platform facts. It stays inert anywhere but in our own top-level pages.
#include "impl.h"

namespace desktop {

// Gives the origin of the app's pages and builds the script through which they call native
// commands. An invoke stores its promise callbacks in a map under a fresh id and posts the token,
// id, command and arguments to the native handler. One of two reply functions, for text or for
// base64 bytes, later settles the promise by that id.
std::string app_origin() {
    return "sonvera://localhost";
}

// Both arguments are spliced in unescaped: the token must fit inside a double-quoted JavaScript
// string, and os_facts_json must be a valid expression. Settling removes the id from the map, so a
// repeated or unknown reply does nothing.
std::string bridge_script(const std::string & token, const std::string & os_facts_json) {
    return R"JS((() => {
  if (window !== window.top || location.protocol !== "sonvera:") return;
  const handler = window.webkit?.messageHandlers?.sonveraIpc;
  if (!handler) return;
  const token = ")JS" +
           token + R"JS(";
  const pending = new Map();
  let nextId = 1;
  const settle = (id) => { const p = pending.get(id); pending.delete(id); return p; };
  Object.defineProperty(window, "__SONVERA_IPC_REPLY__", { value: (id, ok, body) => {
    const p = settle(id); if (!p) return; ok ? p.resolve(body) : p.reject(body);
  } });
  Object.defineProperty(window, "__SONVERA_IPC_REPLY_BYTES__", { value: (id, text) => {
    const p = settle(id); if (!p) return;
    const raw = atob(text); const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    p.resolve(bytes.buffer);
  } });
  const ipc = Object.freeze({
    invoke(cmd, args = {}, options) {
      return new Promise((resolve, reject) => {
        let text;
        try { text = JSON.stringify(args ?? {}); } catch (e) { reject(e instanceof Error ? e : new Error(String(e))); return; }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        handler.postMessage(JSON.stringify({ token, id, cmd: String(cmd), args: text, headers: options?.headers ?? {} }));
      });
    },
  });
  Object.defineProperty(window, "__SONVERA_IPC__", { value: ipc });
  Object.defineProperty(window, "__SONVERA_OS__", { value: Object.freeze()JS" +
           os_facts_json + R"JS() });
})();)JS";
}

} // namespace desktop
