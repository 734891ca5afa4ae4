// The sign-in page: e-mail and password through the service's secure URL,
// or a partner account; with a stored session ("?verify=1") the service is
// asked whether it still holds before the main page opens.
(function () {
  'use strict';
  var params = new URLSearchParams(location.search);
  var card = document.getElementById('card');
  var inputs = document.querySelectorAll('input, button:not(#cancel)');
  var pending = {now: null};  // gives up the call the page waits on

  function busy(on, key) {
    card.classList.toggle('busy', on);
    inputs.forEach(function (e) { e.disabled = on; });
    document.getElementById('cancel').classList.toggle('hidden', !on);
    if (on) document.getElementById('cancel').focus();
    if (key) K.show(K.t(key), 'info');
  }

  // Cancel gives up the call under way: the page then says so and takes
  // the account again.
  function cancel() {
    var stop = pending.now;
    pending.now = null;
    if (stop) stop();
  }

  function fail(msg) {
    busy(false);
    K.show(msg, 'error');
  }

  // The password goes only to the secure URL: the program writes it into
  // the page's address ("secure"); without it, the program's own default
  // rule (https, port 443 unless the service URL is https already).
  async function secureURL() {
    var given = params.get('secure');
    if (given && /^https?:\/\//.test(given)) return given;
    var u = new URL(await xqx.getServiceURL());
    if (u.protocol !== 'https:') {
      u.protocol = 'https:';
      u.port = '';
    }
    return u.toString();
  }

  function faultText(e) {
    if (e instanceof K.NoAnswer) return K.t(pending.cancelled ? 'signin.cancelled' : 'signin.noanswer');
    if (!(e instanceof K.Fault)) return K.t('signin.unreachable');
    if (e.code === 606 || e.code === 800) return K.t('signin.wrong');
    if (e.code === 811) return K.t('signin.unconfirmed');
    if (e.code >= 800) return K.t('signin.refused', e.text || e.code);
    return K.t('signin.failed', e.code + (e.text ? ' ' + e.text : ''));
  }

  async function enter(token) {
    if (!(await xqx.loginUser(token))) fail(K.t('signin.failed', 'loginUser'));
  }

  // The account typed into a form's two fields, the page made busy; null
  // after saying what is missing.
  function account(ev, userId, passwordId) {
    ev.preventDefault();
    var a = {user: document.getElementById(userId).value.trim(), password: document.getElementById(passwordId).value};
    if (!a.user || !a.password) {
      K.show(K.t('signin.empty'), 'error');
      return null;
    }
    busy(true, 'signin.busy');
    return a;
  }

  async function signIn(ev) {
    var a = account(ev, 'email', 'password');
    if (!a) return;
    var email = a.user, password = a.password;
    var token;
    try {
      pending.cancelled = false;
      var resp = await K.soap(await secureURL(), 'loginUser', {email: email, password: password}, pending);
      token = K.text(resp, 'valtoken');
    } catch (e) {
      xqx.brlog(8, 'sign-in failed: ' + (e instanceof K.Fault ? 'fault ' + e.code : 'no answer'));
      fail(faultText(e));
      return;
    } finally {
      pending.now = null;
    }
    if (!token) {
      fail(K.t('signin.failed', 'valtoken'));
      return;
    }
    await xqx.setUserProperty('email', email);
    await enter(token);
  }

  // A stored session the service no longer knows is dropped, and the page
  // that comes back says why; one the service cannot be asked about is
  // used as it is, so the program works while the network is down.
  async function verify() {
    var token = await xqx.getValtoken();
    if (!token) return;
    busy(true, 'signin.verifying');
    try {
      await K.soap(await secureURL(), 'getUser', {valtoken: token}, pending);
    } catch (e) {
      if (e instanceof K.Fault && (e.code === 606 || e.code === 826 || e.code === 800)) {
        await xqx.setUserProperty('notice', 'expired');
        xqx.logoutUser();
        return;
      }
      xqx.log('session not checked: the service gives no answer');
      if (e instanceof K.NoAnswer) await xqx.setUserProperty('notice', 'noanswer');
    }
    await enter(token);
  }

  async function partner(ev) {
    var a = account(ev, 'puser', 'ppassword');
    if (!a) return;
    await xqx.startTarkoLogin(a.user, a.password);
    document.getElementById('ppassword').value = '';
    var answer = null;
    for (var wait = 250; answer === null; wait = Math.min(wait * 2, 2000)) {
      await new Promise(function (r) { setTimeout(r, wait); });
      answer = await xqx.getTarkoLoginResponse();
    }
    if (/^-?\d+$/.test(answer)) {
      var code = parseInt(answer, 10);
      fail(code === -1 ? K.t('signin.partner.unset') :
           code === 401 ? K.t('signin.partner.wrong') : K.t('signin.partner.failed', code));
      return;
    }
    var r = null;
    try { r = JSON.parse(answer); } catch (e) { r = null; }
    if (!r || r.Status !== 'OK' || !r.valtoken) {
      fail(K.t('signin.partner.wrong'));
      return;
    }
    await enter(r.valtoken);
  }

  async function start() {
    K.translate();
    K.setServiceWait(await xqx.getUserProperty('servicewait'));
    document.getElementById('cancel').onclick = function () {
      pending.cancelled = true;
      cancel();
    };
    document.getElementById('f').addEventListener('submit', signIn);
    document.getElementById('pf').addEventListener('submit', partner);
    var email = await xqx.getUserProperty('email');
    if (email && !document.getElementById('email').value) document.getElementById('email').value = email;
    if ((await xqx.getUserProperty('notice')) === 'expired') {
      K.show(K.t('signin.expired'), 'error');
      await xqx.setUserProperty('notice');
    }
    if (params.get('verify') === '1') await verify();
  }

  start();
})();
