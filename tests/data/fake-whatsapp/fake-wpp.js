// A stand-in for WhatsApp Web with wa-js loaded: window.WPP implements just what bridge.js
// uses. The test's HTTP server steers it through /control (scan, phone logout, connection
// drop, failing the next send) and receives what it "sends" on /sent.
//
// The session lives in localStorage, i.e. in the browser profile, so a restarted browser
// with the same profile comes back logged in, as WhatsApp Web does.
(function () {
  'use strict';
  var listeners = {};
  var SESSION_KEY = 'fakeWaSession';
  var session = localStorage.getItem(SESSION_KEY) || '';
  var mainReady = false;
  var qrCount = 0;
  var currentQr = null;
  var failNextSend = false;
  var hangNextSend = false;

  function emit(name, value) {
    (listeners[name] || []).forEach(function (fn) {
      try {
        fn(value);
      } catch (e) {}
    });
  }

  function post(path, obj) {
    return fetch(path, { method: 'POST', body: JSON.stringify(obj) });
  }

  function newQr(silent) {
    qrCount += 1;
    currentQr = {
      type: 'multidevice',
      ref: 'ref' + qrCount,
      fullCode: '2@fake-' + Date.now().toString(36) + '-' + qrCount + ',key' + qrCount + '==',
    };
    post('/event', { qr: currentQr.fullCode });
    if (!silent) emit('conn.auth_code_change', currentQr);
    return currentQr;
  }

  function becomeReady() {
    emit('conn.main_loaded');
    setTimeout(function () {
      mainReady = true;
      emit('conn.main_ready');
      emit('conn.online', true);
    }, 100);
  }

  function endSession(reason, byPhone) {
    localStorage.removeItem(SESSION_KEY);
    session = '';
    mainReady = false;
    if (byPhone) emit('conn.logout_reason', reason);
    emit('conn.logout');
    // WhatsApp Web reloads to its login screen after a logout.
    setTimeout(function () {
      location.reload();
    }, 200);
  }

  var commands = {
    scan: function (c) {
      if (session) return;
      session = c.number;
      localStorage.setItem(SESSION_KEY, session);
      currentQr = null;
      emit('conn.authenticated');
      becomeReady();
    },
    rotateQr: function () {
      if (!session) newQr();
    },
    idleQr: function () {
      if (!session) emit('conn.qrcode_idle');
    },
    phoneLogout: function () {
      if (session) endSession('user_initiated', true);
    },
    conflict: function () {
      mainReady = false;
      emit('conn.stream_mode_changed', 'CONFLICT');
    },
    drop: function () {
      emit('conn.online', false);
    },
    restore: function () {
      emit('conn.online', true);
    },
    failNextSend: function () {
      failNextSend = true;
    },
    hangNextSend: function () {
      hangNextSend = true;
    },
    reload: function () {
      location.reload();
    },
  };

  function poll() {
    fetch('/control')
      .then(function (r) {
        return r.json();
      })
      .then(function (list) {
        list.forEach(function (c) {
          if (commands[c.op]) commands[c.op](c);
          post('/event', { ack: c.op });
        });
      })
      .catch(function () {})
      .then(function () {
        setTimeout(poll, 100);
      });
  }

  function me() {
    return session ? { user: session, server: 'c.us', _serialized: session + '@c.us' } : undefined;
  }

  async function deliver(chatId, record) {
    if (!mainReady) throw new Error('not ready');
    if (failNextSend) {
      failNextSend = false;
      throw new Error('fake send failure');
    }
    record.to = chatId;
    await post('/sent', record);
    if (hangNextSend) {
      // Handed over, but WhatsApp Web never confirms it.
      hangNextSend = false;
      return new Promise(function () {});
    }
    return { id: { _serialized: 'true_' + chatId + '_FAKE' + Date.now() }, ack: 0 };
  }

  window.WPP = {
    version: window.__waStub || 'fake',
    isReady: false,
    loader: {
      isReady: false,
      onReady: function (fn) {
        (listeners['loader.ready'] = listeners['loader.ready'] || []).push(fn);
      },
    },
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
    conn: {
      isAuthenticated: function () {
        return !!session;
      },
      isMainReady: function () {
        return mainReady;
      },
      getMyUserId: me,
      // Asynchronous, as in wa-js.
      getAuthCode: async function () {
        return session ? null : currentQr;
      },
      refreshQR: async function () {
        return session ? null : newQr();
      },
      logout: async function () {
        setTimeout(function () {
          endSession('', false);
        }, 0);
        return true;
      },
    },
    contact: {
      // Numbers starting with 5500 are not on WhatsApp.
      queryWidExists: async function (id) {
        var user = String(id).replace(/@.*$/, '');
        if (user.indexOf('5500') === 0) return null;
        return { wid: { user: user, server: 'c.us', _serialized: user + '@c.us' }, biz: false };
      },
    },
    chat: {
      sendTextMessage: function (chatId, text, options) {
        return deliver(chatId, { kind: 'text', text: text, options: options || {} });
      },
      sendFileMessage: function (chatId, content, options) {
        options = options || {};
        return deliver(chatId, {
          kind: 'file',
          dataUrl: content,
          filename: options.filename,
          mimetype: options.mimetype,
          caption: options.caption || '',
        });
      },
    },
  };

  var brands = navigator.userAgentData ? navigator.userAgentData.brands.map(function (b) {
    return b.brand;
  }) : [];
  post('/event', { ua: navigator.userAgent + ' | ' + brands.join(', ') });

  // The "webpack" of the fake loads a moment after the page, like the real one.
  setTimeout(function () {
    // The first code exists before anyone listens: the bridge must ask for it (getAuthCode).
    if (!session) newQr(true);
    window.WPP.isReady = true;
    window.WPP.loader.isReady = true;
    emit('loader.ready');
    if (session) becomeReady();
    else emit('conn.require_auth');
    poll();
  }, 150);
})();
