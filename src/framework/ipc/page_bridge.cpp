/*
 * Builds the script that gives a page its invoke, channel and event functions, and sorts what that
 * script posts back into a wrong key, malformed text, a hello or a call. One invoke key ties the
 * two: bridge_script writes it into the script, which puts it before each message, and
 * parse_page_message must get the same key. On the page, calls made before a token arrives wait in
 * a list; a batch naming the document's nonce brings the token and releases them in order. The C++
 * side keeps no state between messages, so a call's token is passed on without being compared.
 */
#include "framework/ipc/page_bridge.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "framework/ipc/outbox.hpp"
#include "support/random.hpp"

namespace vaxo {

// Two hex digits per byte make 64 characters, the length kKeyLength demands. Hex digits also need
// no escaping inside the script's string literal.
std::string new_invoke_key() { return random_hex(32); }

namespace {

// Has to match what new_invoke_key produces: with any other length every message would come back
// as WrongKey.
constexpr std::size_t kKeyLength = 64;

// True for an empty string as well, so a caller that needs at least one digit tests for that
// itself. Uppercase digits are refused.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The page side. Runs at document start in the top frame of the main window,
// before any script of the page, so the references it keeps cannot have been
// replaced. The invoke key lives only in this closure.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__DESKTOP__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers["@HANDLER@"];
  if (!port) return;
  var post = port.postMessage.bind(port);
  var KEY = "@KEY@";
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var MapCtor = Map;
  var PromiseCtor = Promise;
  var rand = new Uint8Array(16);
  crypto.getRandomValues(rand);
  var nonce = Array.prototype.map.call(rand, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var token = null;
  var extension = false;
  var waiting = [];
  var nextCall = 1;
  var calls = new MapCtor();
  var nextChannel = 1;
  var channels = new MapCtor();
  var listeners = new MapCtor();

  function send(text) { post(KEY + "\n" + text); }
  // The envelope, the command name and the arguments travel as separate JSON
  // texts (JSON.stringify never writes a raw line break), so that arguments
  // the program cannot decode still leave a call it can answer.
  function sendCall(call) {
    send(stringify({ t: token, id: call.id }) + "\n" + call.cmd + "\n" + call.args);
  }
  function later(error) { setTimeout(function () { throw error; }, 0); }

  var pieces = new MapCtor();
  function deliver(batch) {
    if (token === null && batch.h && batch.h.indexOf(nonce) >= 0) {
      token = batch.t;
      var queued = waiting;
      waiting = [];
      queued.forEach(sendCall);
    }
    if (token === null || batch.t !== token) return;
    var items = batch.m;
    for (var i = 0; i < items.length; i++) {
      var m = items[i];
      try {
        // A long answer comes in pieces of its text, [4, call, piece] ...
        // [5, call, last piece], between other messages and other answers' pieces.
        if (m[0] === 4 || m[0] === 5) {
          var held = pieces.get(m[1]);
          if (!held) pieces.set(m[1], held = []);
          held.push(m[2]);
          if (m[0] === 4) continue;
          pieces.delete(m[1]);
          m = parse(held.join(""));
        }
        if (m[0] === 0) {
          var call = calls.get(m[1]);
          if (!call) continue;
          calls.delete(m[1]);
          if (m[2] === 1) call.resolve(m[3]); else call.reject(m[3]);
        } else if (m[0] === 1) {
          var channel = channels.get(m[1]);
          if (channel && typeof channel.onmessage === "function") channel.onmessage(m[2]);
        } else if (m[0] === 3) {
          // The program holds no end of this channel any more.
          var closing = channels.get(m[1]);
          if (closing && --closing._uses <= 0) channels.delete(m[1]);
        } else if (m[0] === 2) {
          var set = listeners.get(m[1]);
          if (set) Array.from(set).forEach(function (handler) {
            try { handler({ event: m[1], payload: m[2] }); } catch (e) { later(e); }
          });
        }
      } catch (e) {
        later(e);
      }
    }
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextCall++;
      var call;
      try {
        var text = args === undefined ? undefined : stringify(args);
        // A name that is not a string travels as null, which the program
        // refuses as such (never coerced into another command's name).
        call = { id: id, cmd: typeof cmd === "string" ? stringify(cmd) : "null", args: text === undefined ? "{}" : text };
      } catch (e) {
        reject(String(e));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      if (token === null) waiting.push(call); else sendCall(call);
    });
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be created with new");
    var id = nextChannel++;
    Object.defineProperty(this, "id", { value: id, enumerable: true });
    Object.defineProperty(this, "_uses", { value: 0, writable: true });
    this.onmessage = typeof onmessage === "function" ? onmessage : null;
    channels.set(id, this);
  }
  // Each call that is handed the channel keeps it registered until the program
  // lets go of its end.
  Channel.prototype.toJSON = function () {
    this._uses++;
    channels.set(this.id, this);
    return "__CHANNEL__:" + this.id;
  };

  function unlisten(name, handler) {
    var set = listeners.get(name);
    if (!set || !set.delete(handler) || set.size > 0) return;
    listeners.delete(name);
    invoke("plugin:event|unlisten", { event: name }).catch(function () {});
  }

  // The kind words of the program's own argument errors.
  function kindOf(value) {
    if (value === null || value === undefined) return "null";
    if (Array.isArray(value)) return "sequence";
    if (typeof value === "number") return Number.isInteger(value) ? "integer" : "floating point";
    if (typeof value === "object") return "map";
    return typeof value;
  }

  function listen(name, handler) {
    if (typeof handler !== "function") return PromiseCtor.reject("handler must be a function");
    if (typeof name !== "string")
      return PromiseCtor.reject('Invalid argument "event" for command listen: expected a string, found ' + kindOf(name));
    var set = listeners.get(name);
    var first = !set;
    if (first) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    var off = function () { unlisten(name, handler); };
    if (!first) return PromiseCtor.resolve(off);
    return invoke("plugin:event|listen", { event: name }).then(function () { return off; }, function (e) {
      set.delete(handler);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
      throw e;
    });
  }

  // The page extension, when the web process has it, offered this document
  // one registration before any of the page's scripts: take it and remove it.
  var offered = Object.getOwnPropertyDescriptor(window, "@PORT@");
  if (offered) {
    delete window["@PORT@"];
    try {
      extension = typeof offered.value === "function" &&
        offered.value(KEY, nonce, function (text) { deliver(parse(text)); }) === true;
    } catch (e) {
      extension = false;
    }
  }
  Object.defineProperty(window, "@DELIVER@", { value: deliver });
  Object.defineProperty(window, "__DESKTOP__", {
    value: Object.freeze({
      invoke: invoke,
      Channel: Channel,
      event: Object.freeze({ listen: listen, unlisten: unlisten })
    }),
    enumerable: true
  });
  send(stringify({ hello: nonce, extension: extension }));
})();
)JS";

}  // namespace

// Fills the placeholders by plain text replacement inside double-quoted JavaScript literals, with
// no escaping. A value holding a quote, a backslash or a line break would therefore break the
// script.
std::string bridge_script(std::string_view invoke_key) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@HANDLER@", kScriptMessageHandler);
  replace_all(script, "@DELIVER@", kPageDeliveryFunction);
  // This placeholder stands in two places, the lookup of the offered registration and its removal,
  // and both need the same name.
  replace_all(script, "@PORT@", kPageExtensionPort);
  // The replacements run one after another over the whole text, so a value containing a later
  // placeholder would itself be rewritten; a hex key, having no @, cannot disturb the others.
  replace_all(script, "@KEY@", invoke_key);
  return script;
}

// Peels the message from the front: key, envelope line, command line, arguments. After the key,
// {"t":"ab","id":7}, "save" and {"n":1} on three lines give a Call with token ab, id 7, command
// save and those arguments. WrongKey and Malformed carry no call id; once an id is read, each
// failure becomes a Call with `fault` set, so the caller has to look at `fault` before using the
// command or the arguments.
PageMessage parse_page_message(std::string_view raw, std::string_view invoke_key) {
  // The size tests come first because the comparison reads 64 bytes from both sides and the last
  // test reads raw[64]. A message of exactly 65 bytes passes with an empty body.
  if (invoke_key.size() != kKeyLength || raw.size() < kKeyLength + 1 ||
      sodium_memcmp(raw.data(), invoke_key.data(), kKeyLength) != 0 || raw[kKeyLength] != '\n')
    return WrongKey{};
  std::string_view body = raw.substr(kKeyLength + 1);
  // JSON.stringify writes no raw line break, so the first one ends the envelope. Without one this
  // is npos, and substr then takes the whole body, as a hello needs.
  const std::size_t envelope_end = body.find('\n');
  auto parsed = parse_json(body.substr(0, envelope_end));
  if (!parsed) return Malformed{parsed.error()};
  const Json& msg = *parsed;
  if (!msg.is_object()) return Malformed{"not an object"};
  // The field alone decides the kind: an envelope with "hello" is never treated as a call, even if
  // it also has "t" and "id".
  if (const Json* hello = find_field(msg, "hello")) {
    auto nonce = json_as_string(*hello);
    // A hello is a single line, so any line break after it is refused. The bridge's nonce is 16
    // bytes written as 32 digits; up to 64 are accepted here.
    if (envelope_end != std::string_view::npos || !nonce || nonce->empty() || nonce->size() > 64 ||
        !is_lower_hex(*nonce))
      return Malformed{"bad hello"};
    const Json* extension = find_field(msg, "extension");
    // An absent or non-boolean "extension" counts as false, and the type test guards the
    // get<bool>.
    return Hello{std::move(*nonce), extension && extension->is_boolean() && extension->get<bool>()};
  }
  Call call;
  const Json* token = find_field(msg, "t");
  const Json* id = find_field(msg, "id");
  auto token_text = token ? json_as_string(*token) : std::nullopt;
  auto id_value = id ? json_as_u64(*id) : std::nullopt;
  // The page finds the waiting promise by its id, so without one there is nothing to answer and
  // the message can only be reported as malformed.
  if (!token_text || !id_value) return Malformed{"call without token or id"};
  call.token = std::move(*token_text);
  call.id = *id_value;
  // From here on the call can be answered: whatever cannot be decoded rejects it.
  if (envelope_end == std::string_view::npos) {
    call.fault = "invalid IPC call: the command name is missing";
    return call;
  }
  std::string_view rest = body.substr(envelope_end + 1);
  const std::size_t command_end = rest.find('\n');
  auto command = parse_json(rest.substr(0, command_end));
  if (!command) {
    call.fault = fmt::format("invalid IPC call: the command name could not be decoded: {}", command.error());
    return call;
  }
  // The bridge sends null for a name that is not a string, so invoke(5) leaves the command absent
  // here and is rejected below rather than run as "5".
  call.command = json_as_string(*command);
  if (!call.command) {
    call.fault = "invalid IPC call: the command name is not a string";
    return call;
  }
  // From here the command is known, so the faults can name it, and a Call may carry both a command
  // and a fault.
  if (command_end == std::string_view::npos) {
    call.fault = fmt::format("invalid IPC call: the arguments of {} are missing", *call.command);
    return call;
  }
  // Everything after the second line break is the arguments' text; further line breaks are not
  // separators.
  auto args = parse_json(rest.substr(command_end + 1));
  if (!args) {
    call.fault = fmt::format("invalid IPC call: the arguments of {} could not be decoded: {}", *call.command,
                             args.error());
    return call;
  }
  // invoke("save", null) posts null, which becomes an empty object, the same as leaving the
  // arguments out, for which the bridge posts {}. Other JSON values, arrays included, pass
  // unchanged.
  call.args = args->is_null() ? Json::object() : std::move(*args);
  return call;
}

}  // namespace vaxo
