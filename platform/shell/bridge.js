// The page side of the command bridge.
//
// The shell injects this script at document start, before any page script, into the top frame
// of pages served from its own scheme. It defines one frozen object on window (its name is set by
// the application, here written __BRIDGE_GLOBAL__):
//
//   invoke(cmd, args = {}) -> Promise
//     Calls the native command `cmd` with one JSON object of named arguments. Resolves with the
//     command's JSON result; rejects with the command's error as a plain string (never an Error
//     object). Every call gets exactly one answer; an unknown name rejects with
//     "Command <name> not found". Names beginning with "plugin:" are the shell's own commands and
//     pass the window's permission check first.
//
//   listen(event, handler) -> Promise<() => Promise<void>>
//     Subscribes handler to an event that native code emits; handler receives
//     {event, id, payload}. Resolves, once the native side has registered the listener, to a
//     function that ends the subscription. Built on invoke('plugin:event|listen',
//     {event, handler: <callback number>}), which answers the listener id, and
//     invoke('plugin:event|unlisten', {event, eventId}).
//
// Native code delivers an event by calling __deliver(callbackNumber, {event, id, payload}).
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__BRIDGE_GLOBAL__')) return;
  var port = window.webkit.messageHandlers['__HANDLER__'];
  var callbacks = new Map();
  var nextCallback = 1;

  function asText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return port.postMessage(message).then(
      function (text) {
        var reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        return reply.ok;
      },
      function (e) {
        throw asText(e);
      }
    );
  }

  function listen(event, handler) {
    var callback = nextCallback++;
    callbacks.set(callback, handler);
    return invoke('plugin:event|listen', { event: event, handler: callback }).then(
      function (eventId) {
        return function unlisten() {
          callbacks.delete(callback);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (error) {
        callbacks.delete(callback);
        throw error;
      }
    );
  }

  function __deliver(callback, event) {
    var handler = callbacks.get(callback);
    if (!handler) return;
    try {
      handler(event);
    } catch (e) {
      setTimeout(function () { throw e; });
    }
  }

  Object.defineProperty(window, '__BRIDGE_GLOBAL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: __deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
