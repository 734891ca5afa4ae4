// Shared by the three pages: the texts of the page's language, calls to the
// service in its SOAP form, the words for task states and error masks, and
// a poller that only runs while its page is visible.
//
// Pages live in ui/ or a language folder ui/<lang>/, each beside its own
// Localizable.strings ("key<TAB>text" lines), so the texts are read
// relative to the page itself.
var K = (function () {
  'use strict';
  var texts = {};

  // Read synchronously: the file is local and small, and every later line
  // of the page wants its texts in place.
  function loadStrings() {
    try {
      var r = new XMLHttpRequest();
      r.open('GET', 'Localizable.strings', false);
      r.overrideMimeType('text/plain; charset=utf-8');
      r.send(null);
      r.responseText.split('\n').forEach(function (line) {
        var tab = line.indexOf('\t');
        if (tab > 0) texts[line.substring(0, tab)] = line.substring(tab + 1).replace(/\r$/, '');
      });
    } catch (e) {
      // Keys stand in for texts; the page stays usable.
    }
  }

  // The text of key with %1, %2, ... replaced by the further arguments.
  function t(key) {
    var s = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
    var args = arguments;
    return s.replace(/%(\d)/g, function (m, n) { return args[+n] !== undefined ? String(args[+n]) : m; });
  }

  // Fills every element marked data-t (text), data-tp (placeholder) and
  // data-tt (tooltip) under root.
  function translate(root) {
    (root || document).querySelectorAll('[data-t]').forEach(function (e) { e.textContent = t(e.dataset.t); });
    (root || document).querySelectorAll('[data-tp]').forEach(function (e) { e.placeholder = t(e.dataset.tp); });
    (root || document).querySelectorAll('[data-tt]').forEach(function (e) { e.title = t(e.dataset.tt); });
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function button(key, onclick, cls) {
    var b = el('button', cls, t(key));
    b.type = 'button';
    b.onclick = onclick;
    return b;
  }

  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  // A service fault: code and the service's own description.
  function Fault(code, text) {
    this.code = code;
    this.text = text;
  }

  // A call the service took but did not answer within the bound.
  function NoAnswer() {}

  // How long a page waits for the service, in ms: the task engine's 30 s,
  // unless the "servicewait" property (seconds) says otherwise.
  var waitMs = 30000;
  function setServiceWait(seconds) {
    var s = parseInt(seconds, 10);
    if (s >= 1 && s <= 300) waitMs = s * 1000;
  }

  // One element's children as a plain map of their texts.
  function fields(node) {
    var m = {};
    for (var c = node.firstElementChild; c; c = c.nextElementSibling) m[c.localName] = c.textContent;
    return m;
  }

  // Posts method with args to url: the reply's status and its parsed
  // document; rejects when nothing came back, with a NoAnswer once the
  // bound passed (a service that takes the connection and then stops,
  // as a stopped process does, would otherwise be waited on for ever).
  // cancel, when given, is set to a function that gives the call up (it
  // then rejects with a NoAnswer too).
  function post(url, method, args, cancel) {
    var stop = new AbortController();
    var timer = setTimeout(function () { stop.abort(); }, waitMs);
    if (cancel) cancel.now = function () { stop.abort(); };
    var body = '<?xml version="1.0" encoding="UTF-8"?>' +
      '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><' + method + '>';
    Object.keys(args).forEach(function (k) { body += '<' + k + '>' + esc(args[k]) + '</' + k + '>'; });
    body += '</' + method + '></soapenv:Body></soapenv:Envelope>';
    return fetch(url, {method: 'POST', headers: {'Content-Type': 'text/xml; charset=utf-8', 'SOAPAction': method},
                       body: body, signal: stop.signal})
      .then(function (r) { return r.text().then(function (text) { return {status: r.status, text: text}; }); })
      .then(function (r) {
        clearTimeout(timer);
        return {status: r.status, doc: new DOMParser().parseFromString(r.text, 'text/xml')};
      }, function (e) {
        clearTimeout(timer);
        throw stop.signal.aborted ? new NoAnswer() : e;
      });
  }

  // Calls method at url with args: resolves with the response element,
  // rejects with a Fault for a service fault, a NoAnswer past the bound,
  // or with an Error when the service cannot be reached or answers
  // something else.
  function soap(url, method, args, cancel) {
    return post(url, method, args, cancel).then(function (r) {
      var code = r.doc.getElementsByTagNameNS('*', 'errorCode');
      if (code.length) throw new Fault(parseInt(code[0].textContent, 10), text(r.doc, 'errorDescription') || '');
      var resp = r.doc.getElementsByTagNameNS('*', method + 'Response');
      if (r.status < 200 || r.status > 299 || !resp.length) throw new Error('HTTP ' + r.status);
      return resp[0];
    });
  }

  // The direct children of parent named name, each as a map of its fields.
  function items(parent, name) {
    var r = [];
    var all = parent.getElementsByTagNameNS('*', name);
    for (var i = 0; i < all.length; i++) r.push(fields(all[i]));
    return r;
  }

  function text(parent, name) {
    var n = parent.getElementsByTagNameNS('*', name);
    return n.length ? n[0].textContent : null;
  }

  // The error mask's bits in words (the engine's error-mask bits); the
  // generic bit only says something failed.
  var maskGeneric = 0x1;
  var maskWords = [[0x2, 'err.nospace'], [0x4, 'err.noconnection'], [0x8, 'err.servicefault'],
                   [0x10, 'err.notauthorised'], [0x20, 'err.source'], [maskGeneric, 'err.generic']];
  function maskText(mask) {
    var words = [];
    maskWords.forEach(function (w) { if (mask & w[0]) words.push(t(w[1])); });
    return words.join(', ');
  }

  // What went wrong with one file, from the code the engine kept for it:
  // the service's fault number negated (-400 to -899) or a local result
  // code (-1 to -39).  Every code a file can fail with has words; one
  // without shows beside its number what the service said of it, or that
  // it was not expected.
  var codeWords = {'-11': 'err.timeout', '-607': 'err.timeout', '-808': 'err.exists', '-23': 'err.exists',
                   '-24': 'err.changed', '-12': 'err.nospacefile', '-817': 'err.nospacefile', '-18': 'err.stopped',
                   '-10': 'err.noanswer', '-21': 'err.interrupted', '-17': 'err.nopermission',
                   '-606': 'err.refused', '-826': 'err.refused', '-800': 'err.refused', '-805': 'err.denied',
                   '-16': 'err.notregular', '-822': 'err.badname', '-38': 'err.badname', '-39': 'err.namechars',
                   '-37': 'err.nottext', '-35': 'err.connreset', '-36': 'err.connreset', '-15': 'err.servicefailed',
                   '-500': 'err.servicefailed', '-400': 'err.servicefailed', '-8': 'err.io', '-3': 'err.vanished',
                   '-20': 'err.vanished', '-802': 'err.noservice', '-804': 'err.nodest', '-809': 'err.nodest',
                   '-806': 'err.offline', '-807': 'err.offline', '-812': 'err.nametoolong', '-28': 'err.nametoolong',
                   '-600': 'err.badrequest', '-601': 'err.badrequest', '-608': 'err.temporary',
                   '-19': 'err.nomemory', '-32': 'err.skipped'};
  // code alone (as saved before the service's answer was kept), or a
  // record {errorcode, status, fault, faulttext}.
  function codeText(code) {
    var e = typeof code === 'object' && code ? code : {errorcode: code};
    var n = Number(e.errorcode) || 0, fault = Number(e.fault) || 0, status = Number(e.status) || 0;
    var said = e.faulttext ? String(e.faulttext) : '';
    if (!n) return '';
    var key = Object.prototype.hasOwnProperty.call(codeWords, String(n)) ? codeWords[n] : null;
    // A refusal the service gave over HTTP is not the local file's
    // permission.
    if (n === -17 && status) key = 'err.refused';
    if (!key) {
      var num = fault || (n <= -400 ? -n : 0);
      if (num) return said ? t('err.fault.text', num, said) : t('err.fault', num);
      return t('err.code', n);
    }
    if (fault && said) return t(key) + ' (' + t('err.detail', fault, said) + ')';
    if (status && !fault) return t(key) + ' (HTTP ' + status + (said ? ' ' + said : '') + ')';
    return t(key);
  }

  // A size in binary units, with the language's decimal mark.
  function bytes(n) {
    var u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0;
    n = Number(n) || 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1).replace('.', t('format.decimal')) : String(n)) + '\u00a0' + u[i];
  }

  // A count with its noun: key + '.one' for 1, else key (as "%1 errors").
  function count(key, n) { return t(Number(n) === 1 ? key + '.one' : key, n); }

  // An auto-import's engine states mean something else: "canceled" is
  // paused, "finished" is idle and watching.
  function stateText(task) {
    if (task.type === 'autoimport' && (task.state === 'canceled' || task.state === 'finished'))
      return t('state.autoimport.' + task.state);
    return t('state.' + task.state);
  }

  // What the engine accepts of a task in its state: an import or export
  // can be stopped while it waits or runs; an import stopped (by the user
  // or by the end of the program) or ended with errors runs again from the
  // start; an
  // auto-import pauses while it runs or watches and resumes only from
  // paused.
  function actions(task) {
    var a = {pause: false, resume: false, stop: false, again: false};
    var live = task.state === 'pending' || task.state === 'preparing' || task.state === 'running';
    if (task.type === 'autoimport') {
      a.pause = live || task.state === 'finished';
      a.resume = task.state === 'canceled';
    } else {
      a.stop = live;
      a.again = task.type === 'import' && (task.state === 'canceled' || (task.state === 'finished' && task.errors > 0));
    }
    return a;
  }

  // The file name of an address, decoded where it can be.
  function fileName(uri) {
    if (!uri) return '';
    var s = uri.replace(/[?#].*$/, '').replace(/\/+$/, '');
    s = s.substring(s.lastIndexOf('/') + 1);
    try { return decodeURIComponent(s); } catch (e) { return s; }
  }

  function filePath(uri) {
    if (!uri) return '';
    if (uri.indexOf('file://') !== 0) return uri;
    try { return decodeURIComponent(uri.substring(7)); } catch (e) { return uri.substring(7); }
  }

  // Runs fn (which answers a promise of whether anything changed) now and
  // then again while the page is visible: after base ms, doubling while
  // nothing changes, up to max ms.  kick() runs it at once and starts the
  // back-off anew (after the user did something).
  function poller(fn, base, max) {
    // again: a kick came while a run was under way, which may have read
    // what was there before the kick; one more run follows it at once.
    var delay = base, timer = null, running = false, again = false;
    function schedule() {
      if (timer) clearTimeout(timer);
      timer = null;
      if (document.hidden) return;
      timer = setTimeout(run, delay);
    }
    function run() {
      // A kick between two timed runs: the timed one would only repeat it.
      if (timer) clearTimeout(timer);
      timer = null;
      if (document.hidden) return;
      if (running) {
        again = true;
        return;
      }
      running = true;
      again = false;
      Promise.resolve().then(fn).then(function (changed) {
        delay = changed ? base : Math.min(delay * 2, Math.max(max, base));
      }, function () {
        delay = Math.min(delay * 2, Math.max(max, base));
      }).then(function () {
        running = false;
        if (!again) return schedule();
        delay = base;
        run();
      });
    }
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) {
        if (timer) clearTimeout(timer);
        timer = null;
      } else {
        delay = base;
        run();
      }
    });
    return {
      start: run,
      kick: function () { delay = base; run(); },
      setBase: function (ms) { base = ms; if (delay < base) delay = base; }
    };
  }

  // The page's message line: kind "error" or "info"; with again, a button
  // that tries what failed once more.
  // of names what the message is about, so that only news of the same
  // thing takes it away (clearOf): a folder that lists must not wipe a
  // question the user is reading or another call's failure.
  function show(msg, kind, again, of) {
    var m = document.getElementById('msg');
    if (!m) return;
    m.textContent = msg || '';
    m.className = kind || '';
    m.dataset.of = of || '';
    if (again) m.appendChild(button('but.again', function () { show(''); again(); }, 'inline'));
  }

  function clearOf(of) {
    var m = document.getElementById('msg');
    if (m && m.dataset.of === of) show('');
  }

  // Asks in the message line before what cannot be undone: yes runs only
  // after the user's Yes.
  function confirm(question, yes) {
    var m = document.getElementById('msg');
    if (!m) return;
    m.textContent = question + ' ';
    m.className = 'ask';
    var b = m.appendChild(button('but.yes', function () { show(''); yes(); }, 'inline'));
    m.appendChild(button('but.no', function () { show(''); }, 'inline'));
    b.focus();
  }

  // The drives the monitor looks after that are down, each with its
  // reason, in the element of id: asked every two seconds while the page
  // is visible, so a drive that stops or comes back shows without a click.
  // The monitor starts a drive that ended again within a second, often
  // before the next ask: a running drive that has ended since the last
  // reload or sign-in says so too, or that end would never be seen.
  function watchDrives(id) {
    var last = null;
    var p = poller(async function () {
      var e = document.getElementById(id);
      if (!e) return false;
      var lines = [];
      ((await xqx.getDriveStates()) || []).forEach(function (d) {
        if (d.state === 'restarting') lines.push(t('drive.restarting', d.name, d.reason));
        else if (d.state === 'running' && d.restarts > 0) lines.push(t('drive.restarted', d.name, d.reason));
        else if (d.state === 'givenup') lines.push(t('drive.givenup', d.name, d.reason));
        else if (d.state === 'nomonitor') lines.push(t('drive.nomonitor'));
      });
      var text = lines.join('\n');
      if (text === last) return false;
      last = text;
      e.textContent = text;
      e.className = text ? 'error' : '';
      return true;
    }, 2000, 2000);
    p.start();
    return p;
  }

  loadStrings();
  return {watchDrives: watchDrives, t: t, translate: translate, el: el, button: button, post: post, soap: soap, items: items, text: text,
          Fault: Fault, NoAnswer: NoAnswer, setServiceWait: setServiceWait, maskText: maskText,
          maskGeneric: maskGeneric, codeText: codeText,
          bytes: bytes, count: count, stateText: stateText, actions: actions, fileName: fileName,
          filePath: filePath, poller: poller, show: show, clearOf: clearOf, confirm: confirm};
})();

// The plain forms for pages of their own (a tester's, an integrator's): the
// reply document whatever it holds, and the text of its first element of a
// name (null when none).
function kestruneSoap(url, method, args) { return K.post(url, method, args).then(function (r) { return r.doc; }); }
function kestruneText(doc, name) { return K.text(doc, name); }
