// Stand-in page used when the front end is not part of the build: enough of
// the bridge to exercise the shell.
const pending = new Map();
const channels = new Map();
const listeners = new Map();
let nextId = 1;
let nextChannel = 1;

window.__quorlBridge = {
  resolve(id, value) { pending.get(id)?.resolve(value); pending.delete(id); },
  reject(id, text) { pending.get(id)?.reject(text); pending.delete(id); },
  channel(id, message) { channels.get(id)?.(message); },
  event(name, payload) { for (const fn of listeners.get(name) ?? []) fn(payload); },
  invoke: (cmd, args) => invoke(cmd, args),
  createChannel: (handler) => ({ id: channelId(handler) }),
};

export function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.quorl.postMessage({ id, cmd, args });
  });
}

function channelId(handler) {
  const id = nextChannel++;
  channels.set(id, handler);
  return id;
}

export function channel(handler) {
  return `__CHANNEL__:${channelId(handler)}`;
}

export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

window.__quorlStandin = { invoke, channel, listen };
document.getElementById('app').textContent = 'Quorl';
