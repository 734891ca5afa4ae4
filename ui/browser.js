// The main page: the services and their folders, the chosen folder as the
// destination of every action, the saved sources, and the three task lists.
//
// The program asks the page for its folder ("XQX.getCurURI()") when files
// are handed over from elsewhere, and points it at a task list
// ("XQX.selectpane(id)").
var XQX = (function () {
  'use strict';
  var apiURL = null, token = null;
  var services = [];          // listServices entries, in the service's order
  var cur = null;             // {svc, path: [{id, name}, ...]}, root first
  var names = {};             // "serviceid:fileid" -> name, for task lines
  var parents = {};           // "serviceid:fileid" -> parent's fileid, for task lines
  var silent = {};            // serviceid -> true while its last call got no answer
  var ended = {};             // taskid -> what the task looked like at its last poll
  var polled = false;         // once the task lists were read
  var openErrors = {};        // taskid -> true while its error list is open
  var lastLists = '';
  var listingServices = 0;    // the number of the last list of services asked for
  var servicesPending = false;  // while that list is on its way
  var browsing = 0;           // the number of the last folder asked for
  var loading = false;        // while that folder's list is on its way
  // Settles once the first folder is shown (or could not be): a path typed
  // before then is gone to after it, never dropped.
  var firstFolderShown, firstFolder = new Promise(function (r) { firstFolderShown = r; });

  function $(id) { return document.getElementById(id); }

  function uriOf(svc, fileid) { return 'xqxvq://' + svc.deviceid + ':' + svc.serviceid + ':' + fileid; }

  // The destination always carries a folder id (the root is "0"), so an
  // import mirrors the folders it is given and sends every kind of file.
  function getCurURI() {
    if (!cur) return null;
    return uriOf(cur.svc, cur.path[cur.path.length - 1].id);
  }

  function pathText(c) {
    return c.path.map(function (p) { return p.name; }).join(' / ');
  }

  var bytes = K.bytes;

  function svcOnline(svc) { return svc.online === '1'; }

  // --- services --------------------------------------------------------------

  function serviceItem(svc) {
    var li = K.el('li');
    li.appendChild(K.el('span', 'svcname', svc.name));
    var state = silent[svc.serviceid] ? K.t('main.noanswer') : svcOnline(svc) ? K.t('main.online') : K.t('main.offline');
    var space = /^(\d+)\/(\d+)$/.exec(svc.space || '');
    if (space) state += ', ' + K.t('main.space', bytes(space[1]), bytes(space[2]));
    li.appendChild(K.el('span', 'svcstate muted', state));
    li.onclick = function () { browse(svc, [{id: '0', name: svc.name}]); };
    li.dataset.sid = svc.serviceid;
    return li;
  }

  // With none known yet, the list says it waits while its call is under
  // way: an empty list says nothing to the user.
  function showServices() {
    var ul = $('services');
    ul.textContent = '';
    if (!services.length && servicesPending) ul.appendChild(K.el('li', 'muted', K.t('main.services.waiting')));
    services.forEach(function (s) { ul.appendChild(serviceItem(s)); });
    if (cur) showCrumbs();
  }

  // Marks the services whose call got no answer (all of them for a list
  // of services), or clears the mark after an answer.
  function markSilent(sids, on) {
    sids.forEach(function (sid) { if (on) silent[sid] = true; else delete silent[sid]; });
    showServices();
  }

  // A failed call in words; a call the service did not answer marks its
  // service and offers to try again.
  function failed(key, e, sids, again) {
    if (e instanceof K.NoAnswer) {
      markSilent(sids, true);
      K.show(K.t(key, K.t('main.noanswer.long')), 'error', again, key);
      return;
    }
    K.show(K.t(key, e instanceof K.Fault ? e.text + ' (' + e.code + ')' : K.t('signin.unreachable')), 'error', again,
           key);
  }

  var servicesLoaded = null;  // a promise of the first list of services

  // Only the last list asked for counts: an older call that ends later
  // (its answer held up, or its bound passing) tells nothing new.
  async function loadServices() {
    var mine = ++listingServices;
    var resp;
    servicesPending = true;
    if (!services.length) showServices();
    try {
      resp = await K.soap(apiURL, 'listServices', {valtoken: token});
    } catch (e) {
      if (mine !== listingServices) return;
      servicesPending = false;
      if (e instanceof K.NoAnswer) markSilent(services.map(function (s) { return s.serviceid; }), true);
      else showServices();
      throw e;
    }
    if (mine !== listingServices) return;
    servicesPending = false;
    K.clearOf('main.noservices');
    services = K.items(resp, 'service');
    silent = {};
    services.forEach(function (s) { names[s.serviceid + ':0'] = s.name; });
    showServices();
  }

  // --- folders ---------------------------------------------------------------

  async function listFolder(svc, fileid) {
    var all = [];
    for (var offset = 0; ; offset += 500) {
      var resp = await K.soap(apiURL, 'listFiles', {valtoken: token, deviceid: svc.deviceid,
                                                    serviceid: svc.serviceid, parentid: fileid,
                                                    offset: offset, maxcount: 500});
      var page = K.items(resp, 'file');
      all = all.concat(page);
      if (page.length < 500) return all;
    }
  }

  function fileRow(svc, path, f) {
    var tr = K.el('tr', f.type === '1' ? 'folder' : 'file');
    var pick = K.el('input');
    pick.type = 'checkbox';
    pick.value = uriOf(svc, f.fileid);
    pick.title = K.t('main.select');
    var td = K.el('td', 'pick');
    td.appendChild(pick);
    tr.appendChild(td);
    var a = K.el('a', null, f.name);
    if (f.type === '1') {
      a.href = '#';
      a.onclick = function (ev) {
        ev.preventDefault();
        browse(svc, path.concat([{id: f.fileid, name: f.name}]));
      };
    }
    td = K.el('td', 'name');
    td.appendChild(a);
    tr.appendChild(td);
    tr.appendChild(K.el('td', 'size', f.type === '1' ? K.t('main.folder') : bytes(f.size)));
    return tr;
  }

  function showCrumbs() {
    var nav = $('crumbs');
    nav.textContent = '';
    cur.path.forEach(function (p, i) {
      if (i) nav.appendChild(K.el('span', null, '/'));
      var b = K.el('button', null, p.name);
      b.type = 'button';
      b.onclick = function () { browse(cur.svc, cur.path.slice(0, i + 1)); };
      nav.appendChild(b);
    });
    $('dest').textContent = pathText(cur);
    document.querySelectorAll('#services li').forEach(function (li) {
      li.classList.toggle('current', li.dataset.sid === cur.svc.serviceid);
    });
  }

  // Shows a folder; false when it was not shown (its list failed, or the
  // user went elsewhere while it came: the last folder asked for wins,
  // whatever order the lists come back in).  A folder the user asked for
  // takes the old message away as it starts; one the page lists again by
  // itself (quiet) leaves what the user is reading.  Either clears only its
  // own failure when it comes: another call's may have come meanwhile.
  async function browse(svc, path, quiet) {
    var tbody = $('files').tBodies[0];
    var mine = listWaiting();
    if (!quiet) K.show('');
    var files;
    try {
      files = await listFolder(svc, path[path.length - 1].id);
    } catch (e) {
      if (mine !== browsing) return false;
      listSettled();
      failed('main.listfailed', e, [svc.serviceid], function () { browse(svc, path); });
      return false;
    }
    if (silent[svc.serviceid]) markSilent([svc.serviceid], false);
    if (mine !== browsing) return false;
    loading = false;
    cur = {svc: svc, path: path};
    path.forEach(function (p, i) {
      names[svc.serviceid + ':' + p.id] = p.name;
      if (i) parents[svc.serviceid + ':' + p.id] = path[i - 1].id;
    });
    tbody.textContent = '';
    files.sort(function (a, b) { return (b.type === '1') - (a.type === '1') || a.name.localeCompare(b.name); });
    files.forEach(function (f) {
      names[svc.serviceid + ':' + f.fileid] = f.name;
      parents[svc.serviceid + ':' + f.fileid] = path[path.length - 1].id;
      tbody.appendChild(fileRow(svc, path, f));
    });
    $('listnote').textContent = files.length ? '' : K.t('main.empty');
    showCrumbs();
    K.clearOf('main.listfailed');
    xqx.setUserProperty('folder', JSON.stringify({sid: svc.serviceid, path: path}));
    return true;
  }

  // The list says it is waiting from the moment the user asks for a folder
  // (a click, a path typed, Refresh): a service that does not answer would
  // otherwise leave the old list standing without a word until the bound.
  // The number of this ask among the folders asked for.
  function listWaiting() {
    loading = true;
    $('listnote').textContent = K.t('main.loading');
    return ++browsing;
  }

  // The ask of number mine ended without a new list: the list shown stays,
  // with its own note, unless the user asked for another folder since.
  function listSettled(mine) {
    if (mine !== undefined && mine !== browsing) return;
    loading = false;
    $('listnote').textContent = cur && !$('files').tBodies[0].rows.length ? K.t('main.empty') : '';
  }

  // "Home/Photos/2020" from that service's root; a first part that names
  // no service is taken inside the current one.
  async function goToPath(text) {
    var parts = text.split('/').map(function (p) { return p.trim(); }).filter(Boolean);
    if (!parts.length) return;
    await firstFolder;
    var named = services.filter(function (s) { return s.name === parts[0]; });
    if (!named.length && !cur) {
      K.show(K.t('main.path.notfound', parts[0]), 'error');
      return;
    }
    var svc = named.length ? named[0] : cur.svc;
    if (named.length) {
      parts.shift();
    } else if (parts[0] !== cur.path[0].name) {
      parts = cur.path.slice(1).map(function (p) { return p.name; }).concat(parts);
    } else {
      parts.shift();
    }
    var path = [{id: '0', name: svc.name}];
    var mine = listWaiting();
    for (var i = 0; i < parts.length; i++) {
      var kids;
      try {
        kids = await listFolder(svc, path[path.length - 1].id);
      } catch (e) {
        listSettled(mine);
        failed('main.listfailed', e, [svc.serviceid], function () { goToPath(text); });
        return;
      }
      var hit = kids.filter(function (f) { return f.type === '1' && f.name === parts[i]; });
      if (!hit.length) {
        listSettled(mine);
        K.show(K.t('main.path.notfound', parts.slice(0, i + 1).join('/')), 'error');
        return;
      }
      path.push({id: hit[0].fileid, name: hit[0].name});
    }
    // The bar empties once it took the user there, unless they already
    // typed something else meanwhile; a folder shown for any other reason
    // (a refresh, a task that ended) leaves what they are typing alone.
    if ((await browse(svc, path)) && $('path').value === text) $('path').value = '';
  }

  async function restoreFolder() {
    var saved = null;
    try { saved = JSON.parse(await xqx.getUserProperty('folder')); } catch (e) { saved = null; }
    if (saved && saved.sid && Array.isArray(saved.path) && saved.path.length) {
      var svc = services.filter(function (s) { return s.serviceid === saved.sid; })[0];
      if (svc && (await browse(svc, saved.path))) return;
      // A service that did not answer has said so at its bound; the first
      // service's root would only make the user wait a second bound for
      // the same words.
      if (svc && silent[svc.serviceid]) return;
    }
    if (services.length) await browse(services[0], [{id: '0', name: services[0].name}]);
  }

  // --- actions ---------------------------------------------------------------

  // The destination, or null after saying why there is none.
  function destination() {
    if (!cur) {
      K.show(K.t('main.nodest'), 'error');
      return null;
    }
    if (!svcOnline(cur.svc)) {
      K.show(K.t('main.svc.offline'), 'error');
      return null;
    }
    return getCurURI();
  }

  // The note of a task just queued goes once the task has ended (its
  // list then says how); a chooser closed without a choice (false) is no
  // failure and says nothing.
  function queued(task, noneKey, pane) {
    if (task === false) return false;
    if (!task) {
      K.show(K.t(noneKey), 'error');
      return false;
    }
    noteQueued(task);
    K.show(K.t('main.queued', describe(task)), 'info', null, 'queued:' + task.taskid);
    selectpane(pane);
    tasks.kick();
    return true;
  }

  // The engine starts an auto-import paused; the user asked for it to run.
  async function startAuto(task) {
    if (task && (await xqx.pauseTask(task.taskid, false)) !== 0) K.show(K.t('main.aimport.none'), 'error');
  }

  async function importDialog() {
    var dest = destination();
    if (dest) queued(await xqx.doImportDialog(dest, apiURL), 'main.import.none', 'qximport');
  }

  async function autoImportDialog() {
    var dest = destination();
    if (!dest) return;
    var task = await xqx.doAutoImportDialog(dest, apiURL);
    if (queued(task, 'main.aimport.none', 'qxautoimport')) await startAuto(task);
    loadSources();
  }

  async function exportSelected() {
    var picked = Array.prototype.map.call(document.querySelectorAll('#files input:checked'), function (c) { return c.value; });
    if (!picked.length) {
      K.show(K.t('main.noselection'), 'error');
      return;
    }
    if (!svcOnline(cur.svc)) {
      K.show(K.t('main.svc.offline'), 'error');
      return;
    }
    queued(await xqx.doExportDialog(picked, apiURL), 'main.export.none', 'qxexport');
  }

  // Dropped files: the program hands over their addresses (WebKit gives a
  // page no file paths); addresses dragged as text come in the drop itself.
  async function importDropped(list) {
    var urls = (list || []).map(function (l) { return String(l).trim(); })
      .filter(function (l) { return l && l[0] !== '#' && l.indexOf('file://') === 0; });
    if (!urls.length) {
      K.show(K.t('main.dropped.none'), 'error');
      return;
    }
    var dest = destination();
    if (dest) queued(await xqx.doimport(dest, urls), 'main.import.none', 'qximport');
  }

  function dropped(ev) {
    ev.preventDefault();
    $('drop').classList.remove('over');
    var dt = ev.dataTransfer;
    if (!dt || Array.prototype.indexOf.call(dt.types, 'Files') >= 0) return;
    importDropped((dt.getData('text/uri-list') || '').split(/\r?\n/));
  }

  // --- saved sources -----------------------------------------------------------

  // A source whose folder is not there says so beside its name, and
  // offers no import that could only fail.
  function sourceItem(src) {
    var li = K.el('li');
    var title = li.appendChild(K.el('div', null, src.name || K.t('class.' + src.sourceclass)));
    if (src.missing) title.appendChild(K.el('span', 'muted', ' \u2014 ' + K.t('main.sources.missing')));
    li.appendChild(K.el('div', 'muted', (src.uris || []).map(K.filePath).join(', ')));
    var now = li.appendChild(K.button('main.sources.import', async function () {
      var dest = destination();
      if (dest) queued(await xqx.addImportFromSource(src.sourceid, dest), 'main.source.none', 'qximport');
    }));
    var auto = li.appendChild(K.button('main.sources.aimport', async function () {
      var dest = destination();
      if (!dest) return;
      var task = await xqx.addAutoImportFromSource(src.sourceid, dest);
      if (queued(task, 'main.source.none', 'qxautoimport')) await startAuto(task);
    }));
    now.disabled = auto.disabled = !!src.missing;
    // The standard folders come back at every start; only the user's own
    // sources can be forgotten.
    if (src.sourceclass === 'user') {
      li.appendChild(K.button('main.sources.forget', function () {
        K.confirm(K.t('main.sources.forget.ask', src.name), async function () {
          if (await xqx.removeAutoImportSource(src.sourceid)) K.show(K.t('main.sources.forgotten', src.name), 'info');
          loadSources();
        });
      }));
    }
    return li;
  }

  async function loadSources() {
    var list = (await xqx.getAutoImportSources()) || [];
    var ul = $('sources');
    ul.textContent = '';
    if (!list.length) ul.appendChild(K.el('li', 'muted', K.t('main.sources.none')));
    list.forEach(function (s) { ul.appendChild(sourceItem(s)); });
  }

  async function addSource() {
    var src = await xqx.doAutoImportSourceDialog('user');
    if (src) K.show(K.t('main.sources.added', src.name), 'info');
    else if (src !== false) K.show(K.t('main.aimport.none'), 'error');
    loadSources();
  }

  // --- tasks -----------------------------------------------------------------

  function serviceAddress(uri) {
    var m = /^(?:xqx)?vq:\/\/([^:]*):([^:]*):?([^:/]*)/.exec(uri || '');
    return m ? {deviceid: m[1], serviceid: m[2], fileid: m[3] || '0'} : null;
  }

  // The folders from the service's root down to fileid, by id (root
  // first), as far as they are known.
  function chain(sid, fileid) {
    var ids = [];
    for (var id = fileid; id && id !== '0' && ids.length < 64; id = parents[sid + ':' + id]) ids.unshift(id);
    return ['0'].concat(ids);
  }

  function known(sid, fileid) {
    return chain(sid, fileid).every(function (id) { return names[sid + ':' + id] !== undefined; });
  }

  // A service address as the path of names ("Home / Backups / mixed"); an
  // id stands in only for what the service could not tell.
  function place(uri) {
    var a = serviceAddress(uri);
    if (!a) return K.filePath(uri);
    return chain(a.serviceid, a.fileid).map(function (id) {
      return names[a.serviceid + ':' + id] || (id === '0' ? a.serviceid : id);
    }).join(' / ');
  }

  // Learns the names of the folders from a task's destination up to its
  // service's root (getFile, one folder after the other), so its title
  // reads as a path from the first poll.
  async function learnPlace(uri) {
    var a = serviceAddress(uri);
    if (!a || known(a.serviceid, a.fileid) || silent[a.serviceid]) return;
    if (servicesLoaded) await servicesLoaded.catch(function () {});
    for (var id = a.fileid, n = 0; id && id !== '0' && n < 64; n++) {
      var key = a.serviceid + ':' + id;
      if (names[key] === undefined || parents[key] === undefined) {
        var f = K.items(await K.soap(apiURL, 'getFile', {valtoken: token, deviceid: a.deviceid, serviceid: a.serviceid,
                                                         fileid: id}), 'file')[0];
        if (!f) return;
        names[key] = f.name;
        parents[key] = f.parentid || '0';
      }
      id = parents[key];
    }
  }

  function describe(task) {
    var from = (task.srcuris || []).map(function (u) { return K.fileName(place(u)) || place(u); }).join(', ');
    return K.t('type.' + task.type) + ': ' + (from || '\u2014') + ' \u2192 ' + (place(task.desturi) || '\u2014');
  }

  // The files a task counted: the engine's total, but never fewer than the
  // files it reported on (a run cut before its count ended, or a task
  // listed again at a start, has failed or skipped files and a total of 0).
  function fileTotal(task) { return Math.max(task.totfiles || 0, (task.errors || 0) + (task.skipped || 0)); }

  // While a file is being sent the bar follows the bytes (the engine's
  // share of the run, each file's bytes and a little for each file) and
  // never reads 100 %; an ended task is whole only when nothing failed:
  // one that ended with errors shows the share that went (or was there).
  function percent(task) {
    if (task.finished && task.errors > 0) {
      var all = fileTotal(task);
      return all > 0 ? Math.max(0, Math.min(99, Math.floor((all - task.errors) * 100 / all))) : 0;
    }
    if (task.finished) return task.totfiles > 0 || task.state === 'finished' ? 100 : 0;
    var p = task.totfiles > 0 ? Math.min(task.currfileidx, task.totfiles) * 100 / task.totfiles : 0;
    if (task.running && task.currentfile) p = task.overallprogress;
    return Math.max(0, Math.min(99, Math.floor(p)));
  }

  function taskButtons(task) {
    var div = K.el('div', 'buttons');
    var can = K.actions(task);
    function act(key, pause) {
      div.appendChild(K.button(key, async function () {
        await xqx.pauseTask(task.taskid, pause);
        tasks.kick();
      }));
    }
    if (can.pause) act('task.pause', true);
    if (can.resume) act('task.resume', false);
    if (can.stop) act('task.stop', true);
    if (can.again) act('task.runagain', false);
    div.appendChild(K.button('task.remove', function () {
      K.confirm(K.t('task.remove.ask', describe(task)), async function () {
        var ok = await xqx.removeTask(task.taskid);
        K.show(K.t(ok ? 'task.removed' : 'task.notremoved'), ok ? 'info' : 'error');
        tasks.kick();
      });
    }));
    return div;
  }

  async function fillErrors(ul, task) {
    var errs = (await xqx.getTaskErrors(task.taskid)) || [];
    ul.textContent = '';
    if (!errs.length) ul.appendChild(K.el('li', null, K.t('task.errorlist.empty')));
    errs.forEach(function (e) {
      var why = K.codeText(e) || K.maskText(e.errormask) || K.t('err.generic');
      ul.appendChild(K.el('li', null, (K.filePath(e.uri) || '\u2014') + ': ' + why));
    });
  }

  function taskItem(task) {
    var li = K.el('li', 'task');
    li.dataset.taskid = String(task.taskid);
    var head = K.el('div', 'head');
    var witherrors = task.finished && task.errors > 0 && task.type !== 'autoimport';
    var total = fileTotal(task);
    // The engine's index runs one past the last file once a task is done;
    // files already there count among those done but were not sent.
    var done = task.finished ? total : Math.min(task.currfileidx, task.totfiles);
    var sent = Math.max(0, done - task.errors - (task.skipped || 0));
    var failed = witherrors && sent === 0 && !task.skipped;
    head.appendChild(K.el('span', 'state ' + task.state + (witherrors ? ' witherrors' : '') + (failed ? ' failed' : ''),
                          failed ? K.t('state.failed')
                                 : witherrors ? K.count('state.finished.errors', task.errors) : K.stateText(task)));
    head.appendChild(K.el('span', null, describe(task)));
    li.appendChild(head);
    var pct = percent(task);
    var bar = K.el('div', witherrors ? 'bar witherrors' : 'bar');
    var fill = K.el('div');
    fill.style.width = pct + '%';
    bar.appendChild(fill);
    li.appendChild(bar);
    var one = total === 1 ? '.one' : '';
    var counts = task.errors > 0
      ? [K.t('task.sentfailed' + one, sent, task.errors, total), K.t('task.percent', pct)]
      : [K.t('task.files' + one, done, total), K.t('task.percent', pct)];
    if (task.skipped) counts.push(K.t('task.skipped', task.skipped));
    li.appendChild(K.el('div', 'line', counts.join(' \u00b7 ')));
    if (task.running && task.currentfile)
      li.appendChild(K.el('div', 'line', K.t('task.current', K.fileName(task.currentfile),
                                               K.t('progress.' + task.progressstate), task.currentfileprogress)));
    if (task.errors || task.errormask) {
      var line = K.el('div', 'line errtext');
      var errs = K.el('a', null, K.count('task.errors', task.errors));
      errs.href = '#';
      errs.title = K.t('task.errorlist');
      errs.onclick = function (ev) {
        ev.preventDefault();
        if (openErrors[task.taskid]) delete openErrors[task.taskid];
        else openErrors[task.taskid] = true;
        lastLists = '';
        tasks.kick();
      };
      line.appendChild(errs);
      // "failed" would only repeat the count; each file's reason is in
      // the list behind it.
      var words = K.maskText(task.errormask & ~K.maskGeneric);
      if (words) line.appendChild(document.createTextNode(': ' + words));
      li.appendChild(line);
      if (openErrors[task.taskid]) {
        var ul = K.el('ul', 'errors');
        li.appendChild(ul);
        fillErrors(ul, task);
      }
    }
    li.appendChild(taskButtons(task));
    return li;
  }

  // A task's controls, in the order keys reach them.
  function controls(li) { return Array.prototype.slice.call(li.querySelectorAll('button, a[href]')); }

  function showList(id, list) {
    var ul = $(id);
    // The list is built anew whenever a task moves; a user who reached one
    // of its controls by keys keeps the focus there (on the control that
    // took the place of one just pressed: Resume for Pause), or their next
    // key would act on nothing.
    var f = document.activeElement, keep = null;
    var was = f && ul.contains(f) ? f.closest('li.task') : null;
    if (was) keep = {taskid: was.dataset.taskid, text: f.textContent, at: controls(was).indexOf(f)};
    ul.textContent = '';
    if (!list.length) ul.appendChild(K.el('li', 'none', K.t('pane.none')));
    list.forEach(function (t) { ul.appendChild(taskItem(t)); });
    if (!keep) return;
    var li = Array.prototype.filter.call(ul.children, function (e) { return e.dataset.taskid === keep.taskid; })[0];
    if (!li) return;
    var now = controls(li);
    var same = now.filter(function (e) { return e.textContent === keep.text; })[0];
    var to = same || now[Math.min(keep.at, now.length - 1)];
    if (to) to.focus();
  }

  // Whether the folder on screen is a destination task writes into (or
  // lies below it, where an import of a folder puts its files).
  function writesIntoShown(task) {
    var a = serviceAddress(task.desturi);
    return !!(a && cur && a.serviceid === cur.svc.serviceid &&
              cur.path.some(function (p) { return p.id === a.fileid; }));
  }

  // A task that wrote into the folder on screen and has just ended a run
  // (or ended another one since the last poll, or came and ended between
  // two polls) brings the folder's new files into the list.  The first
  // poll only learns what had ended before the page.
  function refreshAfter(lists) {
    var refresh = false, seen = {};
    lists[0].concat(lists[1]).forEach(function (task) {
      var now = task.state + ':' + task.currfileidx + ':' + task.totfiles + ':' + task.errors;
      var before = ended[task.taskid];
      seen[task.taskid] = now;
      if (!task.finished || before === now || (before === undefined && !polled) || !writesIntoShown(task)) return;
      refresh = true;
      // Never over a folder the user asked for that is still coming, whose
      // list may have been read before the task ended: the next poll
      // decides again.
      if (loading) seen[task.taskid] = before;
    });
    ended = seen;
    polled = true;
    if (refresh && !loading) browse(cur.svc, cur.path, true);
  }

  // A task just queued has not ended yet, whatever the first poll finds.
  function noteQueued(task) { if (task && task.taskid) ended[task.taskid] = 'queued'; }

  // One poll: true when any list changed since the last.
  async function pollTasks() {
    var lists = await Promise.all([xqx.getImportTasks(), xqx.getAutoImportTasks(), xqx.getExportTasks()]);
    lists = lists.map(function (l) { return l || []; });
    lists.forEach(function (l) { l.forEach(function (t) { if (t.finished) K.clearOf('queued:' + t.taskid); }); });
    refreshAfter(lists);
    var text = JSON.stringify(lists);
    if (text === lastLists) return false;
    await Promise.all(lists[0].concat(lists[1]).map(function (t) { return learnPlace(t.desturi).catch(function () {}); }));
    lastLists = text;
    showList('imports', lists[0]);
    showList('autoimports', lists[1]);
    showList('exports', lists[2]);
    return true;
  }

  var tasks = K.poller(pollTasks, 1000, 8000);

  // The chosen pane is marked in its heading, so the user sees which list
  // the program pointed to, and brought into view.
  function selectpane(p) {
    var e = $(p);
    if (!e) return;
    document.querySelectorAll('h2.pane').forEach(function (h) { h.classList.remove('selected'); });
    e.classList.add('selected');
    e.scrollIntoView();
    tasks.kick();
  }

  // --- start -----------------------------------------------------------------

  function wire() {
    $('prefs').onclick = function () { xqx.showPreferences(''); };
    $('logout').onclick = function () { K.confirm(K.t('main.signout.ask'), function () { xqx.logoutUser(); }); };
    $('import').onclick = importDialog;
    $('aimport').onclick = autoImportDialog;
    $('export').onclick = exportSelected;
    $('addsource').onclick = addSource;
    $('refresh').onclick = function () {
      if (cur) browse(cur.svc, cur.path);
      loadServices().catch(function (e) { failed('main.noservices', e, [], $('refresh').onclick); });
    };
    $('up').onclick = function () { if (cur && cur.path.length > 1) browse(cur.svc, cur.path.slice(0, -1)); };
    $('path').addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') goToPath(this.value);
    });
    // Ctrl+L goes to the path, as in a file manager: what it held is
    // selected, so typing replaces it.
    document.addEventListener('keydown', function (ev) {
      if (ev.ctrlKey && (ev.key === 'l' || ev.key === 'L')) {
        ev.preventDefault();
        $('path').focus();
        $('path').select();
      }
    });
    var drop = $('content');
    drop.addEventListener('dragover', function (ev) {
      ev.preventDefault();
      $('drop').classList.add('over');
    });
    drop.addEventListener('dragleave', function () { $('drop').classList.remove('over'); });
    drop.addEventListener('drop', dropped);
  }

  async function start() {
    K.translate();
    wire();
    var seconds = parseInt(await xqx.getUserProperty('pollseconds'), 10);
    if (seconds >= 1 && seconds <= 60) tasks.setBase(seconds * 1000);
    K.setServiceWait(await xqx.getUserProperty('servicewait'));
    apiURL = await xqx.getServiceURL();
    token = await xqx.getValtoken();
    servicesLoaded = loadServices();
    tasks.start();
    K.watchDrives('drivestates');
    loadSources();
    await enter();
    firstFolderShown();
    // Files handed over before the page was up go into the folder it shows.
    xqx.uiIsReady();
  }

  // The sign-in page let a stored session in because the service did not
  // answer its check within the bound: that is said at once, beside the
  // list of services this page waits for, not a second bound later.
  async function heardNothing() {
    if ((await xqx.getUserProperty('notice')) !== 'noanswer') return;
    await xqx.setUserProperty('notice');
    failed('main.noservices', new K.NoAnswer(), [], function () { $('refresh').onclick(); });
  }

  // The user's name, the services and the folder of the last visit.
  async function enter() {
    try {
      await heardNothing();
      await servicesLoaded;
      var user = K.items(await K.soap(apiURL, 'getUser', {valtoken: token}), 'user')[0];
      if (user) $('who').textContent = K.t('main.signedin', user.screenname || user.email);
      await restoreFolder();
    } catch (e) {
      failed('main.noservices', e, [], function () { servicesLoaded = loadServices(); enter(); });
    }
  }

  start();
  return {getCurURI: getCurURI, selectpane: selectpane, dropped: importDropped};
})();
