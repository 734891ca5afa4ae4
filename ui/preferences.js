// The settings page: the drive settings through the monitor, the pages'
// own settings, the versions, the service's web front end and sign-out.
(function () {
  'use strict';
  function $(id) { return document.getElementById(id); }

  // Each box is read and written on its own, so one setting the monitor
  // refuses leaves the others as they are.
  var boxes = [
    {id: 'enabled', get: function () { return xqx.getDriveEnabled(); },
     set: function (on) { return xqx.setDriveEnabled(on); }},
    {id: 'multidrive', get: function () { return xqx.getDriveMulti(); },
     set: function (on) { return xqx.setDriveMulti(on); }},
    {id: 'showsharedwithme', get: function () { return xqx.getDriveShowShared(); },
     set: function (on) { return xqx.setDriveShowShared(on); }}
  ];

  // The monitor's answers: 0 taken, 6 not running, -1 could not be started.
  function result(rc, okKey) {
    if (rc === 0) K.show(K.t(okKey), 'info');
    else if (rc === 6 || rc === -1) K.show(K.t('prefs.drive.notrunning'), 'error');
    else K.show(K.t('prefs.drive.failed', rc), 'error');
  }

  async function loadDrive() {
    var info = (await xqx.getDriveInfo()) || {};
    boxes.forEach(function (b) { $(b.id).checked = !!info[b.id]; });
  }

  function wireDrive() {
    boxes.forEach(function (b) {
      $(b.id).onchange = async function () {
        var rc = await b.set(this.checked);
        result(rc, 'prefs.drive.saved');
        this.checked = !!(await b.get());
      };
    });
    // The defaults are what a fresh monitor does without the settings: one
    // drive per service and no drive of what others share; the drive
    // itself stays as the user has it.
    $('defaults').onclick = async function () {
      result(await xqx.setDriveInfo({multidrive: true, showsharedwithme: false}), 'prefs.drive.saved');
      await loadDrive();
    };
    $('reload').onclick = async function () { result(await xqx.reloadDrive(), 'prefs.drive.reloaded'); };
  }

  async function loadPages() {
    var s = parseInt(await xqx.getUserProperty('pollseconds'), 10);
    $('pollseconds').value = s >= 1 && s <= 60 ? s : 1;
    $('pollseconds').onchange = async function () {
      var v = Math.max(1, Math.min(60, parseInt(this.value, 10) || 1));
      this.value = v;
      await xqx.setUserProperty('pollseconds', String(v));
      K.show(K.t('prefs.pages.saved'), 'info');
    };
  }

  // The web front end is the service's own site: its address's origin.
  async function loadAccount() {
    var api = await xqx.getServiceURL();
    $('web').onclick = async function () {
      var ok = await xqx.openBrowserWindowAt(new URL(api).origin + '/');
      if (!ok) K.show(K.t('prefs.web.failed'), 'error');
    };
    $('logout').onclick = function () { K.confirm(K.t('main.signout.ask'), function () { xqx.logoutUser(); }); };
    K.setServiceWait(await xqx.getUserProperty('servicewait'));
    try {
      var user = K.items(await K.soap(api, 'getUser', {valtoken: await xqx.getValtoken()}), 'user')[0];
      if (user) $('who').textContent = K.t('prefs.signedin', user.email);
    } catch (e) {
      $('who').textContent = '';
    }
  }

  async function loadAbout() {
    $('version').textContent = K.t('prefs.version', await xqx.getSWVersion());
    $('system').textContent = K.t('prefs.system', await xqx.getOSVersion());
  }

  // The values come from the program, whose answers wait on the monitor:
  // asked for only once the page has been drawn, so the window never
  // stands blank while they come.
  function afterFirstPaint(fn) {
    requestAnimationFrame(function () { setTimeout(fn, 0); });
  }

  K.translate();
  wireDrive();
  $('close').onclick = function () { xqx.showPreferences('hide'); };
  if (location.hash) {
    var e = $(location.hash.substring(1));
    if (e) e.scrollIntoView();
  }
  afterFirstPaint(function () {
    loadAbout();
    loadPages();
    loadAccount();
    loadDrive();
    K.watchDrives('drivestates');
  });
})();
