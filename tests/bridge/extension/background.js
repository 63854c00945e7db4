// Calls the native host the way the real extension does; the test drives these two functions
// through the browser's DevTools protocol.
const HOST = "myvornel.browser_test";

// One request, one reply, one host process.
globalThis.ask = (message) => chrome.runtime.sendNativeMessage(HOST, message);

// Several requests over one long-lived host; resolves with the replies in order.
globalThis.converse = (messages) => new Promise((resolve, reject) => {
  const port = chrome.runtime.connectNative(HOST);
  const replies = [];
  port.onMessage.addListener((reply) => {
    replies.push(reply);
    if (replies.length === messages.length) {
      port.disconnect();
      resolve(replies);
    }
  });
  port.onDisconnect.addListener(() => {
    reject(new Error(chrome.runtime.lastError?.message ?? "native host disconnected"));
  });
  for (const message of messages) port.postMessage(message);
});
