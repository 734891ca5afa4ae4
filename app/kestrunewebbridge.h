// kestrunewebbridge: the page side of the script object "xqx" in a WebKit
// view.  A user script defines a frozen window.xqx whose every call posts
// {name, args} to the script message handler "xqx" and returns the
// program's answer as a Promise; the handler hands the message to a
// KestruneScript and replies with its JSON answer as text, which the page
// parses.
//
// Header only: the shared library does not link WebKit, so the program and
// its benchmark compile this into themselves.  Which pages may call is the
// caller's decision (KestruneWebBridge__answer checks nothing).
#ifndef KESTRUNEWEBBRIDGE_H
#define KESTRUNEWEBBRIDGE_H

#include <string.h>
#include <webkit2/webkit2.h>

#include <string>

#include "kestrunepage.h"

// The user script.  Arguments travel tagged by kind ({"s":..}, {"n":..},
// {"b":..}, {"a":[..]}, {"o":{..}}, {"u":""}) because the program's JSON
// reader keeps every scalar as text (KestrunePage__untag decodes them).
inline std::string KestruneWebBridge__script() {
  std::string names;
  for (const std::string& n : KestruneScript::names()) names += (names.empty() ? "\"" : ",\"") + n + "\"";
  return "(function(){if(window.xqx)return;"
         "function tag(v){if(v===undefined||v===null)return {u:''};"
         "switch(typeof v){case 'string':return {s:v};case 'number':return {n:String(v)};"
         "case 'boolean':return {b:v?'1':'0'};}"
         "if(Array.isArray(v))return {a:v.map(tag)};"
         "if(typeof v==='object'){var o={};Object.keys(v).forEach(function(k){o[k]=tag(v[k]);});return {o:o};}"
         "return {u:''};}"
         "var h=window.webkit.messageHandlers.xqx,x={};"
         "[" + names + "].forEach(function(n){x[n]=function(){"
         "return h.postMessage({name:n,args:Array.prototype.map.call(arguments,tag)})"
         ".then(function(r){return typeof r==='string'?JSON.parse(r):null;});};});"
         "Object.freeze(x);Object.defineProperty(window,'xqx',{value:x});})();";
}

// Puts the user script on the top frame of every page of ucm (at document
// start) and registers the handler "xqx" with reply; the caller connects
// "script-message-with-reply-received::xqx".
inline void KestruneWebBridge__install(WebKitUserContentManager* ucm) {
  std::string js = KestruneWebBridge__script();
  WebKitUserScript* us = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "xqx", NULL);
}

// Answers one message: the script's JSON answer as the reply's text, or
// the error "malformed call" for a message the script refuses.
inline void KestruneWebBridge__answer(KestruneScript* script, JSCValue* value, WebKitScriptMessageReply* reply) {
  char* json = jsc_value_to_json(value, 0);
  std::string out;
  brerror_t rc = json ? script->handleMessage(&out, json, (unsigned)strlen(json)) : BRERR_INVAL;
  g_free(json);
  if (rc != BRERR_NONE) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  // The answer travels as its JSON text, parsed by the page: WebKit carries
  // one string far faster than the object graph jsc_value_new_from_json
  // would build (about 9x for a 100 KB list), and an ArrayBuffer or typed
  // array does not cross at all (it arrives as a plain object).
  JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), out.c_str());
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
}

#endif
