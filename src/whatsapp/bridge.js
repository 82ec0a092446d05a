// KroParvolta bridge: the only code that touches window.WPP (wa-js).
//
// The engine injects this file into every document before the page's own scripts run.
// It calls window.__kpBridge.<call>(...) through Runtime.evaluate; calls return nothing,
// and every answer or change goes back as one JSON object, {"event": name, ...}, through
// the binding kpBridgeEvent that the engine installed.
(function () {
  'use strict';
  if (window.top !== window) return; // frames are not the WhatsApp Web application
  if (Object.prototype.hasOwnProperty.call(window, '__kpBridge')) return;

  var BRIDGE_VERSION = '1';
  var binding = null;
  var WPP = null;
  var started = false;
  var ready = false;
  var pending = []; // events raised before the binding showed up
  var logoutByUs = false;
  var logoutReason = '';
  var pendingLogout = null;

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

  function isMainReady() {
    try {
      return !!WPP.conn.isMainReady();
    } catch (e) {
      return false;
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
        return WPP.conn.getAuthCode ? WPP.conn.getAuthCode() : null;
      })
      .then(function (code) {
        var text = qrText(code);
        if (text) emit('qr', { code: text });
      })
      .catch(function () {});
  }

  function becomeReady() {
    if (ready) return;
    ready = true;
    emit('ready', { me: myNumber() });
  }

  function on(name, fn) {
    // wa-js 3+ has one emitter with namespaced names; older builds put it on WPP.conn.
    if (typeof WPP.on === 'function') WPP.on('conn.' + name, fn);
    else if (WPP.conn && typeof WPP.conn.on === 'function') WPP.conn.on(name, fn);
  }

  function start() {
    if (started) return;
    started = true;

    on('auth_code_change', function (code) {
      var text = qrText(code);
      if (text) emit('qr', { code: text });
    });
    on('require_auth', function () {
      ready = false;
      emitCurrentQr();
    });
    on('qrcode_idle', function () {
      emit('qr_idle');
    });
    on('authenticated', function () {
      emit('authenticated');
    });
    on('main_loaded', function () {
      emit('syncing');
    });
    on('main_ready', becomeReady);
    on('online', function (value) {
      emit('online', { value: !!value });
    });
    on('logout_reason', function (reason) {
      logoutReason = String(reason || '');
    });
    on('logout', function () {
      ready = false;
      emit('logout', { byUs: logoutByUs, reason: logoutReason });
      logoutByUs = false;
      logoutReason = '';
    });
    on('needs_update', function () {
      emit('blocked', { mode: 'update' });
    });
    on('stream_mode_changed', function (mode) {
      var m = String(mode || '').toUpperCase();
      if (m === 'CONFLICT' || m === 'PROXYBLOCK' || m === 'TOS_BLOCK' || m === 'SMB_TOS_BLOCK' ||
          m === 'DEPRECATED_VERSION') {
        emit('blocked', { mode: m.toLowerCase() });
      }
    });

    emit('loaded', { authenticated: isAuthenticated() });
    if (pendingLogout !== null) {
      var id = pendingLogout;
      pendingLogout = null;
      doLogout(id);
      return;
    }
    if (isMainReady()) {
      becomeReady();
    } else if (!isAuthenticated()) {
      emitCurrentQr();
    }
  }

  function attach() {
    if (WPP || !window.WPP || !window.WPP.conn) return false;
    WPP = window.WPP;
    var loader = WPP.loader || WPP.webpack;
    if (WPP.isReady || (loader && loader.isReady)) start();
    else if (loader && typeof loader.onReady === 'function') loader.onReady(start);
    else start();
    return true;
  }

  // wa-js (or the page) defines window.WPP after this script; wait for it.
  if (!attach()) {
    var timer = setInterval(function () {
      if (attach()) clearInterval(timer);
    }, 100);
  }

  function doLogout(reqId) {
    logoutByUs = true;
    Promise.resolve()
      .then(function () {
        return WPP.conn.logout();
      })
      .then(function () {
        emit('result', { reqId: reqId, ok: true });
      })
      .catch(function (e) {
        emit('result', { reqId: reqId, ok: false, error: 'send_failed', detail: errorText(e) });
      });
  }

  function notReady(reqId) {
    emit('result', { reqId: reqId, ok: false, error: 'not_ready' });
  }

  async function resolveChat(digits) {
    var query = WPP.contact.queryWidExists || WPP.contact.queryExists;
    var found = await query(digits + '@c.us');
    if (!found || !found.wid) return null;
    return found.wid._serialized || String(found.wid);
  }

  async function deliver(reqId, digits, sendFn) {
    if (!WPP || !ready) return notReady(reqId);
    var chatId;
    try {
      chatId = await resolveChat(digits);
    } catch (e) {
      return emit('result', { reqId: reqId, ok: false, error: 'send_failed', detail: errorText(e) });
    }
    if (!chatId) return emit('result', { reqId: reqId, ok: false, error: 'not_on_whatsapp' });
    try {
      var sent = await sendFn(chatId);
      var id = sent && sent.id ? String(sent.id._serialized || sent.id) : '';
      emit('result', { reqId: reqId, ok: true, msgId: id, to: chatId });
    } catch (e) {
      emit('result', { reqId: reqId, ok: false, error: 'send_failed', detail: errorText(e) });
    }
  }

  var bridge = {
    hello: function () {
      emit('hello', {
        bridge: BRIDGE_VERSION,
        wajs: WPP ? String(WPP.version || '') : '',
        authenticated: WPP ? isAuthenticated() : false,
        ready: ready,
        me: WPP && ready ? myNumber() : '',
      });
    },
    refreshQr: function () {
      if (!WPP) return;
      Promise.resolve()
        .then(function () {
          return WPP.conn.refreshQR();
        })
        .then(function (code) {
          var text = qrText(code);
          if (text) emit('qr', { code: text });
        })
        .catch(function () {});
    },
    logout: function (reqId) {
      // Asked while wa-js is still loading: done as soon as it is there.
      if (!started) {
        pendingLogout = reqId;
        return;
      }
      doLogout(reqId);
    },
    sendText: function (reqId, digits, text) {
      deliver(reqId, digits, function (chatId) {
        return WPP.chat.sendTextMessage(chatId, text, { createChat: true });
      });
    },
    sendFile: function (reqId, digits, dataUrl, fileName, mime, caption) {
      deliver(reqId, digits, function (chatId) {
        return WPP.chat.sendFileMessage(chatId, dataUrl, {
          type: 'document',
          filename: fileName,
          mimetype: mime,
          caption: caption || undefined,
          createChat: true,
        });
      });
    },
  };

  Object.defineProperty(window, '__kpBridge', { value: bridge, writable: false, configurable: false });
})();
