(function () {
  'use strict';
  if (window.top !== window) return; // frames are not the WhatsApp Web application
  if (Object.prototype.hasOwnProperty.call(window, '__kpBridge')) return;

  var BRIDGE_VERSION = '4';
  var binding = null;
  var WPP = null;
  var started = false;
  var ready = false;
  var streamMode = '';
  var pending = []; // events raised before the binding showed up
  var logoutByUs = false;
  var logoutReason = '';
  var pendingLogout = null;
  var mediaLimit = 0; // bytes of media fetched with an incoming message; 0: none
  var MEDIA_WAIT_MS = 60000; // a download that hangs gives up then
  var LOOKUP_WAIT_MS = 2000; // wa-js's cached lookup, before WhatsApp's own is asked
  var CHATS_WAIT_MS = 90000; // a look-up for settling waits this long for the chats
  var FILE_INPUT_MS = 300000; // a file input never sent from is dropped then
  var UPLOAD_DONE = 'RESOLVED'; // WhatsApp's mediaStage of a finished upload
  var DELETE_WAIT_MS = 10000; // deleting a dead file gives up then
  var updatePoll = null;
  // Message types a customer answers with; ptv is a round video message
  // (whatsapp/enums/OUTWARD_TYPES.ts), media like the others.
  var INCOMING_TYPES = ['chat', 'image', 'video', 'audio', 'ptt', 'ptv', 'document', 'sticker', 'location', 'vcard'];
  var BLOCKING_MODES = ['CONFLICT', 'PROXYBLOCK', 'TOS_BLOCK', 'SMB_TOS_BLOCK', 'DEPRECATED_VERSION'];

  function send(obj) {
    var text = JSON.stringify(obj);
    if (!binding && typeof window.kpBridgeEvent === 'function') binding = window.kpBridgeEvent;
    if (!binding) {
      pending.push(text);
      return;
    }
    while (pending.length) binding(pending.shift());
    binding(text);
  }

  function emit(event, data) {
    var obj = { event: event };
    if (data) for (var k in data) obj[k] = data[k];
    try {
      send(obj);
    } catch (e) {
      // The engine has gone; nothing to tell.
    }
  }

  function errorText(e) {
    if (!e) return '';
    if (typeof e === 'string') return e;
    return String(e.code || e.message || e);
  }

  function myNumber() {
    try {
      var wid = WPP.conn.getMyUserId();
      if (!wid) return '';
      return String(wid.user || wid._serialized || wid).replace(/@.*$/, '');
    } catch (e) {
      return '';
    }
  }

  function isAuthenticated() {
    try {
      return !!WPP.conn.isAuthenticated();
    } catch (e) {
      return false;
    }
  }

  function currentMode() {
    try {
      var data = WPP.conn.getStreamData();
      return String((data && data.mode) || '').toUpperCase();
    } catch (e) {
      return '';
    }
  }

  function qrText(code) {
    if (typeof code === 'string') return code;
    if (code && typeof code.fullCode === 'string') return code.fullCode;
    return '';
  }

  // getAuthCode() is asynchronous in wa-js; emits the current code when there is one.
  function emitCurrentQr() {
    Promise.resolve()
      .then(function () {
        return WPP.conn.getAuthCode();
      })
      .then(function (code) {
        var text = qrText(code);
        if (text) emit('qr', { code: text });
      })
      .catch(function () {});
  }

  function updateAsked() {
    try {
      return !!WPP.conn.needsUpdate();
    } catch (e) {
      return false;
    }
  }

  // Tells the engine when the update asked for changes, whichever event noticed it first.
  var updateShown = false;
  function syncUpdate() {
    var asked = updateAsked();
    if (asked !== updateShown) {
      updateShown = asked;
      emit('needs_update', { value: asked });
    }
    // Once asked at injection, wa-js hears no later change: looked at for the page's life.
    if (asked && !updatePoll) updatePoll = setInterval(checkReady, 5000);
    return asked;
  }

  // Ready while the account is authenticated, the stream is MAIN and no update is asked for.
  function checkReady() {
    var asked = syncUpdate();
    var now = streamMode === 'MAIN' && isAuthenticated() && !asked;
    if (now === ready) return;
    ready = now;
    if (now) emit('ready', { me: myNumber() });
    else emit('not_ready', { mode: asked ? 'UPDATE' : streamMode });
  }

  function onMode(mode) {
    var m = String(mode || '').toUpperCase();
    if (!m || m === streamMode) return;
    streamMode = m;
    emit('mode', { mode: m });
    if (BLOCKING_MODES.indexOf(m) >= 0) emit('blocked', { mode: m.toLowerCase() });
    if (m === 'QR' && !isAuthenticated()) emitCurrentQr();
    checkReady();
  }

  function listen() {
    var on = WPP.on;
    on('conn.auth_code_change', function (code) {
      var text = qrText(code);
      if (text) emit('qr', { code: text });
    });
    on('conn.require_auth', function () {
      checkReady();
      emitCurrentQr();
    });
    on('conn.qrcode_idle', function () {
      emit('qr_idle');
    });
    on('conn.authenticated', function () {
      emit('authenticated');
    });
    on('conn.main_loaded', function () {
      emit('syncing');
    });
    // Fires on the QR page as well: only a hint to look at the stream mode again.
    on('conn.main_ready', function () {
      onMode(currentMode());
    });
    on('conn.stream_mode_changed', onMode);
    on('conn.online', function (value) {
      emit('online', { value: !!value });
    });
    on('conn.logout_reason', function (reason) {
      logoutReason = String(reason || '');
    });
    on('conn.logout', function () {
      emit('logout', { byUs: logoutByUs, reason: logoutReason });
      logoutByUs = false;
      logoutReason = '';
      checkReady();
    });
    // Raised on every change, both ways: the value is read, not assumed.
    on('conn.needs_update', checkReady);
    on('chat.msg_ack_change', function (e) {
      if (!e || typeof e.ack !== 'number') return;
      var ids = [];
      (e.ids || []).forEach(function (k) {
        var id = keyId(k);
        if (id) ids.push(id);
      });
      if (ids.length) emit('ack', { ack: e.ack, ids: ids });
    });
    on('chat.new_message', function (msg) {
      incoming(msg).catch(function () {});
    });
  }

