// A stand-in for the native shell, for tests. It is a classic script (no
// imports or exports) so a browser test can inject it before the page loads
// and a unit test can import it for its side effect. It speaks the same wire
// as the real shell: postMessage in, window.__quorlBridge calls out.
(function installFakeBridge(global) {
  'use strict';
  var CHANNEL_PREFIX = '__CHANNEL__:';

  var fake = {
    /** Every call as the shell would see it: { id, cmd, args, rawKeys }. */
    calls: [],
    handlers: Object.create(null),
    /**
     * respond(cmd, fn): fn(args, call) returns the result, or throws a string
     * for a rejection. A returned promise is awaited. Unknown commands are
     * rejected with the shell's not-found text.
     */
    respond: function (cmd, fn) {
      fake.handlers[cmd] = fn;
    },
    reset: function () {
      fake.calls = [];
      fake.handlers = Object.create(null);
    },
    lastCall: function (cmd) {
      for (var i = fake.calls.length - 1; i >= 0; i--) {
        if (cmd === undefined || fake.calls[i].cmd === cmd) return fake.calls[i];
      }
      return undefined;
    },
    /** The channel number of a channel-id argument value. */
    channelId: function (value) {
      if (typeof value !== 'string' || value.indexOf(CHANNEL_PREFIX) !== 0) {
        throw new Error('not a channel id: ' + String(value));
      }
      return Number(value.slice(CHANNEL_PREFIX.length));
    },
    /** One drain of the native queue: an array of [kind, ...args] run in order. */
    drain: function (items) {
      var bridge = global.__quorlBridge;
      if (!bridge) return;
      for (var i = 0; i < items.length; i++) {
        var item = items[i];
        bridge[item[0]].apply(bridge, item.slice(1));
      }
    },
    send: function (channelValue, message) {
      fake.drain([['channel', fake.channelId(channelValue), message]]);
    },
    emit: function (name, payload) {
      fake.drain([['event', name, payload]]);
    },
  };

  function settle(id, cmd, args, call) {
    var fn = fake.handlers[cmd];
    if (!fn) {
      fake.drain([['reject', id, 'Command ' + cmd + ' not found']]);
      return;
    }
    var outcome;
    try {
      outcome = Promise.resolve(fn(args, call));
    } catch (err) {
      outcome = Promise.reject(err);
    }
    outcome.then(
      function (value) {
        fake.drain([['resolve', id, value === undefined ? null : value]]);
      },
      function (err) {
        fake.drain([['reject', id, typeof err === 'string' ? err : String(err)]]);
      },
    );
  }

  var handler = {
    postMessage: function (message) {
      // The real shell receives a serialised copy, as JSON.
      var copy = JSON.parse(JSON.stringify(message));
      copy.rawKeys = Object.keys(message.args || {});
      fake.calls.push(copy);
      // Replies never arrive inside postMessage.
      setTimeout(function () {
        settle(copy.id, copy.cmd, copy.args, copy);
      }, 0);
    },
  };

  global.webkit = global.webkit || {};
  global.webkit.messageHandlers = global.webkit.messageHandlers || {};
  global.webkit.messageHandlers.quorl = handler;
  global.__quorlFake = fake;
})(typeof window !== 'undefined' ? window : globalThis);
