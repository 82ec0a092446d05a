// Injected in place of wppconnect-wa.js (through WaJsFile and its SHA-256): a window.WPP that
// behaves as wa-js 4.6.0 does, over a simulated WhatsApp Web. Each behaviour names the wa-js
// source file (wppconnect-team/wa-js, tag v4.6.0) whose behaviour it copies, including the
// ones a caller would rather not meet. The test's HTTP server steers the simulation through
// /control (scan, unlink from the phone, refuse or hang a send...) and receives what it
// "sent" on /sent and what it noticed on /event.
//
// The session lives in localStorage, i.e. in the browser profile, so a restarted browser
// with the same profile comes back logged in, as WhatsApp Web does.
(function () {
  'use strict';
  if (window.top !== window || !/^https?:$/.test(location.protocol)) return;

  // src/config/index.ts: window.WPPConfig set before wa-js is merged over the defaults
  // (src/config/defaultConfig.ts), read once when the modules load.
  var config = Object.assign(
    { disableGoogleAnalytics: false, linkPreviewApiServers: null, poweredBy: 'WA-JS', deviceName: false },
    window.WPPConfig || {}
  );
  window.WPPConfig = config;
  // src/util/linkPreview.ts: `config.linkPreviewApiServers || defaultApiServers`, computed
  // once: null falls back to the default third-party servers, an empty list contacts none.
  var linkPreviewServers = config.linkPreviewApiServers || [
    'https://cobrancas.uppermesh.com.br:8000',
    'https://wajsapi.titanchat.com.br',
    'https://wppc-linkpreview.cloudtrix.com.br',
  ];

  // Page behaviour chosen by the test (index.html sets window.__fakeOptions before boot).
  function opt(name, fallback) {
    var o = window.__fakeOptions || {};
    return Object.prototype.hasOwnProperty.call(o, name) ? o[name] : fallback;
  }

  // src/eventEmitter/index.ts: one emitter; WPP.on works from the moment wa-js is loaded,
  // long before loader.ready. Listeners run synchronously in emit.
  var listeners = {};
  function on(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
  }
  function off(name, fn) {
    listeners[name] = (listeners[name] || []).filter(function (f) {
      return f !== fn;
    });
  }
  function emit(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    (listeners[name] || []).slice().forEach(function (fn) {
      try {
        fn.apply(null, args);
      } catch (e) {}
    });
  }
  function waitFor(name) {
    return new Promise(function (resolve) {
      function once() {
        off(name, once);
        resolve(Array.prototype.slice.call(arguments));
      }
      on(name, once);
    });
  }

  function post(path, obj) {
    return fetch(path, { method: 'POST', body: JSON.stringify(obj) }).catch(function () {});
  }

  var SESSION_KEY = 'fakeWaSession';
  var session = localStorage.getItem(SESSION_KEY) || '';
  var injected = false;
  var streamMode = ''; // Stream.mode
  var mainReadyFired = false; // src/conn/functions/isMainReady.ts latches it
  var mainLoaded = false; // Cmd.isMainLoaded
  var online = true; // NetworkStatus.online
  var qrCount = 0;
  var currentRef = '';
  var idle = false;
  var hooks = {};
  var needsUpdate = false; // Stream.needsUpdate (the page option is read at boot)
  // src/conn/events/registerNeedsUpdateEvent.ts: asked for at injection, the event fires once
  // and nothing listens for a change; otherwise every change fires it.
  var needsUpdateHeard = false;
  // chat id -> { serialized key -> message }: the chats and their messages. WhatsApp keeps
  // them in IndexedDB, whose every committed write outlives a reload or a killed browser:
  // here the test server keeps them, written synchronously on each change.
  function storeRequest(method, body) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, '/store', false);
    xhr.send(body === undefined ? null : body);
    return xhr.responseText;
  }
  var chats = JSON.parse(storeRequest('GET') || '{}');
  // ChatStore as this page holds it: WhatsApp fills it from its local database only once the
  // account is loaded (Cmd main_loaded; the option chatsMs puts that a while after the stream
  // is MAIN), plus the chats made here by find(). Before that a chat that exists is not found
  // (src/assert/assertChat.ts, assertGetChat: chat_not_found).
  var chatsLoaded = false;
  var chatsHere = {};
  function chatKnown(id) {
    return !!chats[id] && (chatsLoaded || !!chatsHere[id]);
  }
  // MsgStore of this page: the messages sent or received since it loaded, by key.
  var pageMsgs = {};
  // Numbers whose one-to-one chat WhatsApp holds under a privacy id: number -> lid user.
  var lidChats = {};

  function Wid(user) {
    this.user = user;
    this.server = 'c.us';
    this._serialized = user + '@c.us';
  }
  Wid.prototype.toString = function () {
    return this._serialized;
  };

  function wppError(code, message) {
    var e = new Error(message || code);
    e.code = code; // src/util/WPPError.ts
    return e;
  }

  function setMode(mode) {
    if (streamMode === mode) return;
    streamMode = mode;
    if (!injected) return;
    // src/conn/events/registerStreamEvent.ts: every Stream 'change:mode'.
    emit('conn.stream_mode_changed', mode);
    checkMainReady(mode);
  }

  // src/conn/events/registerMainReadyEvent.ts: fires the first time the mode is MAIN *or QR*,
  // once per page; the listener is removed after it.
  function checkMainReady(mode) {
    if (mainReadyFired || (mode !== 'MAIN' && mode !== 'QR')) return;
    mainReadyFired = true;
    emit('conn.main_ready');
  }

  function authCode() {
    // src/conn/functions/getAuthCode.ts: null once authenticated or while there is no ref.
    if (session || !currentRef) return null;
    return {
      type: 'multidevice',
      ref: currentRef,
      staticKeyPair: 'sk' + qrCount,
      identityKeyPair: 'ik' + qrCount,
      secretKey: 'key' + qrCount,
      fullCode: [currentRef, 'sk' + qrCount, 'ik' + qrCount, 'key' + qrCount + '=='].join(','),
    };
  }

  function newRef() {
    qrCount += 1;
    idle = false;
    currentRef = '2@fake-' + Date.now().toString(36) + '-' + qrCount;
    var code = authCode();
    post('/event', { qr: code.fullCode });
    // src/conn/events/registerAuthCodeChangeEvent.ts: Conn 'change:ref'.
    if (injected) emit('conn.auth_code_change', code);
  }

  // A chat only made by find() and never given a message is not kept across a reload, as
  // WhatsApp Web drops an empty new chat.
  function saveChats() {
    var kept = {};
    for (var id in chats) if (Object.keys(chats[id]).length) kept[id] = chats[id];
    storeRequest('POST', JSON.stringify(kept));
  }
  // A stored message is a plain record {key, ack, body, to}; model() is the MsgModel wa-js
  // hands out, whose id is a MsgKey.
  function storeMessage(chatId, rec) {
    (chats[chatId] = chats[chatId] || {})[rec.key] = rec;
    saveChats();
  }
  function model(rec) {
    var k = parseKey(rec.key);
    var attrs = { id: msgKey(k.fromMe, k.remote, k.id), ack: rec.ack, body: rec.body, to: rec.to };
    // src/whatsapp/models/MediaDataModel.ts: a media message carries its mediaData, whose
    // mediaStage sendFileMessage.ts watches while it uploads (change:mediaData.mediaStage).
    // The stage names are WhatsApp's own, not wa-js's: here RESOLVED once the upload finished,
    // UPLOADING before, kept with the message as WhatsApp keeps it.
    if (rec.mediaStage) attrs.mediaData = { mediaStage: rec.mediaStage, type: 'document' };
    return new MsgModel(attrs);
  }

  // src/whatsapp/models/MsgModel.ts: messages are instances of WhatsApp's model, and
  // src/chat/events/registerNewMessageEvent.ts defines getters on its prototype. quotedMsgId
  // calls src/chat/functions/getQuotedMsgKey.ts, which throws message_not_have_a_reply when
  // quotedStanzaID is not set: reading it on a message that quotes nothing throws.
  function MsgModel(attrs) {
    for (var k in attrs) this[k] = attrs[k];
  }
  Object.defineProperty(MsgModel.prototype, 'quotedMsgId', {
    get: function () {
      return getQuotedMsgKey(this);
    },
    configurable: true,
  });
  function getQuotedMsgKey(msg) {
    if (!msg.quotedStanzaID)
      throw wppError('message_not_have_a_reply', 'Message ' + msg.id + ' does not have a reply');
    var remote = msg.quotedRemoteJid ? msg.quotedRemoteJid : msg.id.remote;
    var fromMe = !!session && String(msg.quotedParticipant) === session + '@c.us';
    return msgKey(fromMe, remote, msg.quotedStanzaID);
  }
  // registerNewMessageEvent.ts addAttributesMsg: a quoting message whose quoted message
  // WhatsApp holds (getQuotedMsgObj) gets quotedMsgId as its own value, that message's id;
  // otherwise the prototype's getter stays.
  function addAttributesMsg(msg) {
    if (typeof msg.quotedStanzaID === 'undefined') return msg;
    var quoted = findSent(String(msg.quotedStanzaID));
    if (!quoted) return msg;
    Object.defineProperty(msg, 'quotedMsgId', { value: model(quoted).id, writable: false });
    return msg;
  }

  // src/whatsapp/stores.ts: MsgStore, a collection that raises 'add' and 'change:<attr>'.
  var msgStoreListeners = {};
  var MsgStore = {
    on: function (name, fn) {
      (msgStoreListeners[name] = msgStoreListeners[name] || []).push(fn);
    },
  };
  function storeEmit(name, msg) {
    (msgStoreListeners[name] || []).slice().forEach(function (fn) {
      try {
        fn(msg);
      } catch (e) {}
    });
  }

  // src/whatsapp/misc/MsgKey.ts: "<fromMe>_<remote>_<id>".
  function msgKey(fromMe, remote, id) {
    var key = { fromMe: fromMe, remote: remote, id: id };
    key._serialized = String(fromMe) + '_' + String(remote) + '_' + id;
    key.toString = function () {
      return key._serialized;
    };
    return key;
  }
  function bareId(serialized) {
    var s = String(serialized);
    return s.slice(s.lastIndexOf('_') + 1);
  }
  function findSent(id) {
    for (var chat in chats)
      for (var k in chats[chat]) if (k === id || bareId(k) === id) return chats[chat][k];
    return null;
  }
  // src/whatsapp/misc/MsgKey.ts fromString: "<fromMe>_<remote>_<id>".
  function parseKey(serialized) {
    var s = String(serialized);
    var first = s.indexOf('_');
    var last = s.lastIndexOf('_');
    if (first < 0 || last <= first) throw new Error('Invalid MsgKey string: ' + s);
    return { fromMe: s.slice(0, first) === 'true', remote: s.slice(first + 1, last), id: s.slice(last + 1) };
  }

  // A message's ack changes (Msg 'change:ack'). src/chat/events/registerAckMessageEvent.ts
  // turns only ack 1 into chat.msg_ack_change, in a microtask, with the message's own key.
  function setAck(rec, ack) {
    rec.ack = ack;
    saveChats();
    var msg = model(rec);
    storeEmit('change:ack', msg);
    // src/chat/events/registerAckMessageEvent.ts registers at loader.onFullReady: no ack
    // events before it.
    if (ack === 1 && injected && loader.isFullReady)
      queueMicrotask(function () {
        emit('chat.msg_ack_change', { ack: 1, chat: widOf(rec.to), ids: [msg.id] });
      });
  }
  function bareUser(address) {
    return String(address).replace(/@.*$/, '');
  }
  // Privacy ids (@lid) the phone can map to a number (lidPnCache).
  var lidToNumber = {};
  function LidWid(user) {
    this.user = user;
    this.server = 'lid';
    this._serialized = user + '@lid';
  }
  LidWid.prototype.toString = function () {
    return this._serialized;
  };
  LidWid.prototype.isLid = function () {
    return true;
  };
  var incomingMedia = {};

  // The phone scanned the code: Cmd main_loaded, then the stream goes SYNCING and MAIN.
  function loadMain(scanned) {
    setMode('SYNCING');
    var late = opt('chatsMs', null);
    setTimeout(function () {
      if (late === null) chatsArrive();
      // src/conn/events/registerAuthenticatedEvent.ts: only when not authenticated at injection.
      if (scanned) emit('conn.authenticated');
      setTimeout(function () {
        setMode('MAIN');
        if (late !== null) setTimeout(chatsArrive, late);
      }, opt('syncMs', 150));
    }, 50);
  }
  // Cmd main_loaded (src/conn/functions/isMainLoaded.ts, registerMainLoadedEvent.ts): the
  // account's chats are in ChatStore from here on.
  function chatsArrive() {
    if (mainLoaded || !session) return;
    mainLoaded = true;
    chatsLoaded = true;
    emit('conn.main_loaded');
  }

  // Cmd 'logout' (src/conn/events/registerLogoutEvent.ts), then WhatsApp Web reloads to its
  // login page; the reload takes its time.
  function cmdLogout(reason) {
    localStorage.removeItem(SESSION_KEY);
    // WhatsApp Web deletes its local database with the session: chats, and the messages
    // waiting in them to be sent, are gone.
    chats = {};
    saveChats();
    session = '';
    mainLoaded = false;
    chatsLoaded = false;
    // src/conn/events/registerLogoutReasonEvent.ts: the reason comes first, when there is one.
    if (reason) emit('conn.logout_reason', reason);
    emit('conn.logout');
    setTimeout(function () {
      location.reload();
    }, opt('reloadMs', 1500));
  }

  var commands = {
    scan: function (c) {
      if (session) return;
      session = c.number;
      localStorage.setItem(SESSION_KEY, session);
      currentRef = '';
      loadMain(true);
    },
    rotateQr: function () {
      if (!session) newRef();
    },
    idleQr: function () {
      if (session) return;
      idle = true;
      // src/conn/events/registerQRCodeIdleEvent.ts
      emit('conn.qrcode_idle');
    },
    phoneUnlink: function () {
      if (session) cmdLogout('user_initiated');
    },
    conflict: function () {
      setMode('CONFLICT');
    },
    drop: function () {
      online = false;
      // src/conn/events/registerOnlineEvent.ts
      emit('conn.online', false);
      setMode('OFFLINE');
    },
    restore: function () {
      online = true;
      emit('conn.online', true);
      if (session) loadMain(false);
    },
    hook: function (c) {
      hooks[c.name] = c.value === undefined ? true : c.value;
    },
    reload: function () {
      location.reload();
    },
    // WhatsApp Web busy for a while (a long synchronous task): nothing else runs in the page,
    // calls from outside included.
    freeze: function (c) {
      var until = Date.now() + c.ms;
      while (Date.now() < until) {}
    },
    // A receipt from the recipient's phone: WhatsApp's handleChatSimpleReceipt, which
    // registerAckMessageEvent.ts's processSimpleACK turns into chat.msg_ack_change for acks 2
    // and up, with new MsgKeys whose remote is the receipt's sender (a privacy id when
    // c.viaLid). Negative acks only change the message (Msg 'change:ack').
    receipt: function (c) {
      var msg = findSent(String(c.id));
      if (c.ack < 2) {
        if (msg) setAck(msg, c.ack);
        return;
      }
      if (msg) msg.ack = c.ack;
      if (!loader.isFullReady) return; // registerAckMessageEvent.ts: loader.onFullReady
      var from = c.viaLid ? new LidWid(c.viaLid) : msg ? widOf(msg.to) : new Wid(bareUser(c.to));
      queueMicrotask(function () {
        emit('chat.msg_ack_change', {
          ack: c.ack,
          chat: from,
          sender: undefined,
          ids: [msgKey(true, from, bareId(c.id))],
        });
      });
    },
    lidMap: function (c) {
      lidToNumber[c.lid] = c.number;
    },
    // After the privacy-id migration WhatsApp holds this number's chat under c.lid.
    // unmapped: the phone never told WhatsApp Web the number of that privacy id.
    lidChat: function (c) {
      lidChats[c.number] = c.lid;
      if (!c.unmapped) lidToNumber[c.lid] = c.number;
    },
    // Stream.needsUpdate changes: src/conn/events/registerNeedsUpdateEvent.ts listens to
    // Stream 'change:needsUpdate' and emits conn.needs_update, without a value, both ways.
    needsUpdate: function (c) {
      var value = !!c.value;
      if (value === needsUpdate) return;
      needsUpdate = value;
      if (injected && needsUpdateHeard) emit('conn.needs_update');
    },
    // A message arrives: MsgStore 'add' with isNewMsg; registerNewMessageEvent.ts emits
    // chat.new_message in a microtask, and for a ciphertext once more when its type changes.
    incoming: function (c) {
      var server = c.server || 'c.us';
      var from = server === 'lid' ? new LidWid(c.from) : new Wid(c.from);
      if (server !== 'lid' && server !== 'c.us') {
        from.server = server;
        from._serialized = c.from + '@' + server;
      }
      var id = c.id || randomId();
      var msg = new MsgModel({
        id: msgKey(!!c.fromMe, from, id),
        from: c.fromMe ? new Wid(session) : from,
        to: c.fromMe ? from : new Wid(session),
        type: c.type || 'chat',
        body: c.type && c.type !== 'chat' ? undefined : c.text,
        caption: c.type && c.type !== 'chat' ? c.text : undefined,
        t: c.t !== undefined ? c.t : Math.floor(Date.now() / 1000),
        isNewMsg: true,
        isStatusV3: server === 'broadcast' && c.from === 'status',
        broadcast: server === 'broadcast',
      });
      // A reply: WhatsApp sets the stanza id of the message it quotes and who wrote it (us).
      if (c.quoted) {
        msg.quotedStanzaID = c.quoted;
        msg.quotedParticipant = new Wid(session);
      }
      if (c.media) {
        msg.filename = c.filename;
        msg.mimetype = c.mimetype || 'application/octet-stream';
        msg.size = atob(c.media).length;
        msg.mediaData = { mediaStage: 'INIT', type: msg.type };
        incomingMedia[msg.id._serialized] = c.media;
      }
      pageMsgs[msg.id._serialized] = msg;
      var real = msg.type;
      if (c.ciphertext) msg.type = 'ciphertext';
      storeEmit('add', msg);
      queueMicrotask(function () {
        addAttributesMsg(msg);
        emit('chat.new_message', msg);
        if (c.ciphertext)
          setTimeout(function () {
            msg.type = real;
            emit('chat.new_message', msg);
          }, 20);
      });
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

  // The Brazilian ninth digit as the server settles it: older accounts outside areas 11-28
  // are registered without it, newer ones in 11-28 with it. The answer names the registered
  // number, which need not be the one asked (src/contact/functions/queryWidExists.ts returns
  // native.wid).
  function canonical(user) {
    if (user.indexOf('55') !== 0) return user;
    var ddd = parseInt(user.substr(2, 2), 10);
    var rest = user.substr(4);
    if (rest.length === 9 && rest[0] === '9' && ddd >= 31) return user.substr(0, 4) + rest.substr(1);
    if (rest.length === 8 && ddd <= 28) return user.substr(0, 4) + '9' + rest;
    return user;
  }

  // WhatsApp's own lookup (src/whatsapp/functions/sendQueryExists.ts): rejects when the
  // server cannot be asked; a number that is not on WhatsApp gives no result.
  async function nativeQueryWidExists(wid) {
    // The server takes its time: this question never gets an answer (the page is gone first).
    if (hooks.lookupHangs) return new Promise(function () {});
    // The server answers late: every question waits lookupMs.
    if (hooks.lookupMs)
      await new Promise(function (resolve) {
        setTimeout(resolve, hooks.lookupMs);
      });
    if (hooks.lookupFails > 0 || !online || hooks.lookupFailsFor === wid.user) {
      if (hooks.lookupFails > 0) hooks.lookupFails -= 1;
      throw wppError('server_error', 'query failed');
    }
    if (wid.user.indexOf('5500') === 0) return null;
    return { wid: new Wid(canonical(wid.user)), biz: false };
  }

  // src/contact/functions/queryWidExists.ts: errors of the server call are caught and give
  // null, like an unknown number; the null is cached 15 s, a hit 5 min. The promise is cached
  // at once and its time to live starts only when it settles: while the server's answer
  // hangs, every later question for that number gets the same pending promise.
  var lookupCache = {};
  function queryWidExists(id) {
    var wid = new Wid(String(id).replace(/@.*$/, ''));
    post('/event', { lookup: wid.toString() });
    var key = '+' + wid.toString();
    if (lookupCache[key]) return lookupCache[key];
    var p = nativeQueryWidExists(wid)
      .then(function (r) {
        return r || null;
      })
      .catch(function () {
        return null;
      })
      .then(function (r) {
        setTimeout(function () {
          delete lookupCache[key];
        }, r ? 300000 : 15000);
        return r;
      });
    lookupCache[key] = p;
    return p;
  }

  // src/chat/defaultSendMessageOptions.ts
  var defaultSendMessageOptions = {
    detectMentioned: true,
    linkPreview: true,
    markIsRead: true,
    waitForAck: true,
    delay: 0,
  };

  function randomId() {
    return 'FAKE' + Math.random().toString(16).slice(2, 14).toUpperCase();
  }

  // src/chat/functions/generateMessageID.ts: a MsgKey "true_<to>_<id>" where `to` is the
  // Wid given, the ChatModel's id, or the string as a Wid: nothing is looked up, so a @c.us
  // address gives a @c.us key even when the chat is under @lid.
  async function generateMessageID(chat) {
    var to;
    if (chat instanceof Wid || chat instanceof LidWid) to = chat._serialized;
    else if (chat instanceof ChatModel) to = chat.id._serialized;
    else to = widOf(chat)._serialized; // assertWid
    return msgKey(true, to, randomId());
  }

  // src/whatsapp/misc/Wid.ts through assertWid: "<user>@c.us" or "<user>@lid".
  function widOf(id) {
    if (id instanceof Wid || id instanceof LidWid) return id;
    var s = String(id && id._serialized ? id._serialized : id);
    var at = s.indexOf('@');
    if (at < 0) throw wppError('invalid_wid', 'Invalid WID value for ' + s);
    return s.slice(at + 1) === 'lid' ? new LidWid(s.slice(0, at)) : new Wid(s.slice(0, at));
  }

  function ChatModel(id) {
    this.id = id;
  }

  // src/chat/functions/find.ts: findOrCreateLatestChat, then ChatStore.get of the chat it
  // settled on, which is the chat under the privacy id once WhatsApp migrated it; created
  // when there is none yet.
  async function find(chatId) {
    var wid = widOf(chatId);
    if (hooks.findFails) {
      hooks.findFails -= 1;
      throw new Error('Failed to find or create chat for ' + wid._serialized);
    }
    if (wid.server === 'c.us' && lidChats[wid.user]) wid = new LidWid(lidChats[wid.user]);
    if (!chats[wid._serialized]) {
      chats[wid._serialized] = {};
      saveChats();
    }
    chatsHere[wid._serialized] = true;
    return new ChatModel(wid);
  }

  // src/chat/functions/sendRawMessage.ts and sendFileMessage.ts: refusals resolve with
  // sendMsgResult.messageSendResult other than OK and a negative ack; they do not reject.
  async function send(chatId, record, options) {
    options = Object.assign({}, defaultSendMessageOptions, options || {});
    var asked = String(chatId && chatId._serialized ? chatId._serialized : chatId);
    if (!session) throw wppError('chat_not_found', 'Chat not found for ' + asked); // assertFindChat
    var chat = await find(chatId); // sendRawMessage.ts / sendFileMessage.ts: assertFindChat
    var to = chat.id._serialized;
    // src/chat/functions/prepareRawMessage.ts: options.messageId becomes the message's id,
    // once it is ours and names this very chat.
    if (options.messageId) {
      var given = parseKey(options.messageId);
      if (!given.fromMe) throw wppError('message_key_is_not_from_me', 'Message key is not from me');
      if (given.remote !== to)
        throw wppError('message_key_remote_id_is_not_same_of_chat', 'Message key remote ID is not same of chat');
    }
    var id = options.messageId ? String(options.messageId) : 'true_' + to + '_' + randomId();
    record.to = to;
    record.markIsRead = options.markIsRead;
    record.linkPreview = options.linkPreview;
    record.waitForAck = options.waitForAck;
    record.id = id;

    // src/chat/functions/prepareLinkPreview.ts: a text with a link, previews on, asks the
    // servers of src/util/linkPreview.ts for the preview, with the link in the query.
    var link = record.kind === 'text' && /https?:\/\/\S+/.exec(record.text || '');
    if (options.linkPreview && link && linkPreviewServers.length)
      post('/event', { preview: linkPreviewServers.map(function (s) { return s + '/v1/link-preview/fetch-data.png?url=' + encodeURI(link[0]); }) });
    if (options.markIsRead) post('/event', { markedRead: to });

    if (record.kind === 'file' && hooks.hangFile) {
      // sendFileMessage.ts waits for chat.msgs 'add' with no limit: when sendToChat fails
      // before it adds the message, it never reaches the chat and the call never settles.
      hooks.hangFile = false;
      post('/event', { preparingFile: to });
      return new Promise(function () {});
    }
    // src/whatsapp/models/MsgModel.ts: the message's id is its MsgKey.
    var msg = { key: id, ack: 0, body: record.text, to: to };
    if (record.kind === 'file') msg.mediaStage = 'UPLOADING';
    storeMessage(to, msg);
    pageSent[id] = true;
    if (record.kind === 'file' && hooks.uploadRejects) {
      // sendFileMessage.ts: the message is in its chat at ack 0, then `await sendMsgResult`
      // rejects (the upload died): the function throws, the message stays at ack 0 with its
      // upload unfinished.
      hooks.uploadRejects = false;
      post('/event', { uploadRejected: to });
      throw new Error('media upload failed');
    }
    if (record.kind === 'file' && hooks.slowFile) {
      // sendFileMessage.ts: the message is in its chat at ack 0 (CLOCK) while its media
      // uploads (change:mediaData.mediaStage); sendMsgResult settles after the upload.
      var slow = hooks.slowFile;
      hooks.slowFile = false;
      post('/event', { preparingFile: to });
      await new Promise(function (resolve) {
        setTimeout(resolve, slow);
      });
    }
    if (record.kind === 'file' && hooks.uploadFails) {
      // The upload failed: sendMsgResult ERROR_UPLOAD, the message left in its chat at ack 0.
      hooks.uploadFails = false;
      post('/event', { uploadFailed: to });
      return { id: id, ack: msg.ack, to: to, sendMsgResult: options.waitForAck ? { messageSendResult: 'ERROR_UPLOAD' } : null };
    }
    if (record.kind === 'file') {
      msg.mediaStage = 'RESOLVED';
      saveChats();
    }
    if (hooks.refuse) {
      var code = hooks.refuse;
      hooks.refuse = false;
      setAck(msg, -1); // ACK.FAILED: Msg 'change:ack', which MsgStore raises too
      post('/event', { refused: code, to: to });
      return { id: id, ack: msg.ack, to: to, sendMsgResult: options.waitForAck ? { messageSendResult: code } : null };
    }
    if (hooks.hangAfterSend === 'queued') {
      // In its chat at ack 0 (CLOCK), waiting for the connection: not at the server yet, and
      // the send does not return meanwhile.
      hooks.hangAfterSend = false;
      post('/event', { queued: id });
      return new Promise(function () {});
    }
    await post('/sent', record);
    if (hooks.hangAfterSend) {
      // Left, but the answer never reaches the caller; the server acknowledged it ('sent') or
      // not yet ('clock': ACK.CLOCK).
      var acked = hooks.hangAfterSend !== 'clock';
      hooks.hangAfterSend = false;
      setTimeout(function () {
        if (!acked) return;
        setAck(msg, 1);
        post('/event', { acked: id });
      }, 50);
      return new Promise(function () {});
    }
    setAck(msg, 1); // ACK.SENT
    return { id: id, ack: msg.ack, to: to, sendMsgResult: options.waitForAck ? { messageSendResult: 'OK' } : null };
  }

  // src/util/convertToFile.ts: a File is taken as it is (its own name and type); a Blob is
  // wrapped in a File; a string is a data URL (or bare base64) decoded into one.
  async function convertToFile(data, mimetype, filename) {
    if (data instanceof File) return data;
    var blob;
    if (typeof data === 'string') {
      var m = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(data) || /^()(;base64)(.*)$/s.exec(';base64' + data);
      if (!m) throw 'invalid_data_url';
      if (!mimetype) mimetype = m[1];
      var raw = m[2] ? atob(m[3]) : decodeURIComponent(m[3]);
      var buf = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) buf[i] = raw.charCodeAt(i);
      blob = new Blob([buf], { type: mimetype });
    } else {
      blob = data;
    }
    if (!filename || !mimetype) {
      filename = filename || 'unknown';
      mimetype = mimetype || 'application/octet-stream';
    }
    return new File([blob], filename, { type: mimetype, lastModified: Date.now() });
  }

  // src/chat/functions/getMessageById.ts: MsgStore by the whole key, else the chat of the
  // key's remote, which must exist (assertGetChat: chat_not_found), else msg_not_found.
  // src/chat/functions/getMessageById.ts: MsgStore by the whole key (this page's messages);
  // else the chat of the key's remote, which ChatStore must hold (assert/assertChat.ts
  // assertGetChat: chat_not_found, also for a chat WhatsApp has not loaded yet), its messages,
  // then a search of its history (callGetSearchContext, loadAroundPromise: it takes a while);
  // else msg_not_found.
  var pageSent = {};
  async function getMessageById(id) {
    var key = String(id && id._serialized ? id._serialized : id);
    var remote = parseKey(key).remote;
    if (pageMsgs[key]) return pageMsgs[key];
    if (pageSent[key] && chats[remote] && chats[remote][key]) return model(chats[remote][key]);
    if (!chatKnown(remote)) throw wppError('chat_not_found', 'Chat not found for ' + remote);
    await new Promise(function (resolve) {
      setTimeout(resolve, opt('searchMs', 100));
    });
    if (chats[remote] && chats[remote][key]) return model(chats[remote][key]);
    throw wppError('msg_not_found', 'Message ' + key + ' not found');
  }

  // src/loader/index.ts: the flags, and onInjected/onReady run their listener in a
  // setTimeout after the event.
  function after(name) {
    return function (fn, delay) {
      on(name, function () {
        setTimeout(fn, delay || 0);
      });
    };
  }
  var loader = {
    isInjected: false,
    isReady: false,
    isFullReady: false,
    onInjected: after('loader.injected'),
    onReady: after('loader.ready'),
    onFullReady: after('loader.full_ready'),
  };

  window.WPP = {
    // src/index.ts
    version: '4.6.0',
    supportedWhatsappWeb: opt('supportedWhatsappWeb', '>= 2.3000.0'),
    config: config,
    loader: loader,
    get isInjected() {
      return loader.isInjected;
    },
    get isReady() {
      return loader.isReady;
    },
    get isFullReady() {
      return loader.isFullReady;
    },
    on: on,
    off: off,
    waitFor: waitFor,
    conn: {
      // src/conn/functions/isAuthenticated.ts
      isAuthenticated: function () {
        return !!session;
      },
      // src/conn/functions/isMainReady.ts: true after the first main_ready, on the QR page too.
      isMainReady: function () {
        return mainReadyFired;
      },
      isMainLoaded: function () {
        return mainLoaded;
      },
      isOnline: function () {
        return online;
      },
      // src/conn/functions/getStreamData.ts
      getStreamData: function () {
        return { mode: streamMode, info: undefined };
      },
      // src/conn/functions/needsUpdate.ts: Stream.needsUpdate.
      needsUpdate: function () {
        return needsUpdate;
      },
      // src/conn/functions/getMyUserId.ts: a Wid, undefined before login.
      getMyUserId: function () {
        return session ? new Wid(session) : undefined;
      },
      getAuthCode: async function () {
        return authCode();
      },
      // src/conn/functions/refreshQR.ts: a new ref, then waits for the next auth_code_change.
      refreshQR: async function () {
        if (session) return null;
        var next = waitFor('conn.auth_code_change');
        setTimeout(newRef, 0);
        return (await next)[0];
      },
      // src/conn/functions/logout.ts: Socket.logout(), settles only on WhatsApp's own Cmd
      // 'logout'.
      logout: async function () {
        var done = waitFor('conn.logout');
        setTimeout(function () {
          if (session) cmdLogout('');
        }, opt('logoutMs', 300));
        await done;
        return true;
      },
    },
    contact: {
      queryWidExists: queryWidExists,
      // src/contact/functions/getPnLidEntry.ts: only @c.us and @lid; the number of a privacy
      // id from lidPnCache, undefined when the phone never told it.
      getPnLidEntry: async function (id) {
        var s = String(id && id._serialized ? id._serialized : id);
        var at = s.indexOf('@');
        var server = s.slice(at + 1);
        var user = s.slice(0, at);
        if (server !== 'c.us' && server !== 'lid') throw wppError('invalid_wid', 'Invalid WID value for ' + s);
        if (server === 'c.us') return { phoneNumber: { id: user, server: 'c.us', _serialized: s }, lid: undefined };
        var pn = lidToNumber[user];
        return {
          lid: { id: user, server: 'lid', _serialized: s },
          phoneNumber: pn ? { id: pn, server: 'c.us', _serialized: pn + '@c.us' } : undefined,
        };
      },
    },
    // src/util/createWid.ts
    util: {
      createWid: function (id) {
        return id ? new Wid(String(id).replace(/@.*$/, '')) : undefined;
      },
    },
    chat: {
      find: find,
      generateMessageID: generateMessageID,
      // src/chat/functions/downloadMedia.ts: getMessageById, then a Blob from WhatsApp's
      // caches or a download from its servers (msg.downloadMedia), which takes its time and
      // may hang; an error for a message without media.
      downloadMedia: async function (id) {
        var msg = await getMessageById(id);
        if (!msg.mediaData) throw wppError('message_not_contains_media', 'Message ' + id + ' not contains media');
        var data = incomingMedia[msg.id._serialized];
        if (hooks.downloadHangs) {
          post('/event', { downloading: msg.id._serialized });
          await new Promise(function () {});
        }
        await new Promise(function (resolve) {
          setTimeout(resolve, opt('downloadMs', 200));
        });
        var bytes = atob(data);
        var buf = new Uint8Array(bytes.length);
        for (var i = 0; i < bytes.length; i++) buf[i] = bytes.charCodeAt(i);
        return new Blob([buf]);
      },
      getMessageById: getMessageById,
      // src/chat/functions/deleteMessage.ts: assertGetChat (chat_not_found, a chat ChatStore
      // does not hold yet included), getMessageById of every id (msg_not_found), then, not
      // revoking, Cmd.sendDeleteMsgs: "delete for me", the message leaves this device's chat
      // and its database. isDeleted is !chat.msgs.get(id) afterwards.
      deleteMessage: async function (chatId, ids, deleteMediaInDevice, revoke) {
        var chat = widOf(chatId)._serialized;
        if (!chatKnown(chat)) throw wppError('chat_not_found', 'Chat not found for ' + chat);
        var single = !Array.isArray(ids);
        var list = single ? [ids] : ids;
        var msgs = [];
        for (var i = 0; i < list.length; i++) msgs.push(await getMessageById(list[i]));
        if (revoke) throw wppError('not_modelled', 'revoking is not modelled: the bridge never revokes');
        var results = msgs.map(function (m) {
          var key = m.id._serialized;
          if (chats[chat]) delete chats[chat][key];
          delete pageSent[key];
          delete pageMsgs[key];
          post('/event', { deleted: key });
          return { id: key, sendMsgResult: 'OK', isRevoked: false, isDeleted: !(chats[chat] && chats[chat][key]), isSentByMe: !!m.id.fromMe };
        });
        saveChats();
        return single ? results[0] : results;
      },
      sendTextMessage: function (chatId, content, options) {
        return send(chatId, { kind: 'text', text: content }, options);
      },
      sendFileMessage: async function (chatId, content, options) {
        options = options || {};
        // sendFileMessage.ts: assertFindChat comes before the file is looked at.
        if (!session) throw wppError('chat_not_found', 'Chat not found for ' + String(chatId));
        var file = await convertToFile(content, options.mimetype, options.filename);
        // sendFileMessage.ts: MediaGatingUtils.getUploadLimit for the file's kind, checked
        // before anything is prepared; the WPPError (util/errors.ts) carries the extra fields.
        var limit = hooks.uploadLimit || 100 * 1048576;
        if (file.size > limit) {
          var tooLarge = wppError('file_too_large', 'File size ' + file.size + ' B exceeds the upload limit of ' + limit + ' B for document files');
          tooLarge.fileSize = file.size;
          tooLarge.limit = limit;
          tooLarge.mediaType = 'document';
          throw tooLarge;
        }
        // OpaqueData.createFromData reads the whole file; what arrived is recorded by its size
        // and SHA-256, so that a test sees whether the page got the file whole.
        var bytes = await file.arrayBuffer();
        var digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        var hex = '';
        for (var i = 0; i < digest.length; i++) hex += (digest[i] < 16 ? '0' : '') + digest[i].toString(16);
        return send(
          chatId,
          {
            kind: 'file',
            filename: file.name,
            mimetype: file.type,
            bytes: bytes.byteLength,
            sha256: hex,
            asFile: typeof content !== 'string',
            caption: options.caption || '',
          },
          options
        );
      },
    },
    whatsapp: {
      functions: { queryWidExists: nativeQueryWidExists },
      MsgStore: MsgStore,
      // src/whatsapp/models/SocketModel.ts: takeover() is WhatsApp's "use here".
      Socket: {
        takeover: function () {
          if (streamMode !== 'CONFLICT' || hooks.conflictSticks) return;
          post('/event', { takeover: true });
          setTimeout(function () {
            if (session) loadMain(false);
          }, 100);
        },
      },
    },
  };

  var brands = navigator.userAgentData
    ? navigator.userAgentData.brands.map(function (b) {
        return b.brand;
      })
    : [];
  post('/event', {
    ua: navigator.userAgent + ' | ' + brands.join(', '),
    config: { linkPreviewApiServers: config.linkPreviewApiServers, disableGoogleAnalytics: config.disableGoogleAnalytics },
  });

  // WhatsApp Web boots a while after the document (bootMs); wa-js injects its loader then
  // (src/loader/index.ts: loader.injected, whose onInjected handlers emit the current
  // state), and reports ready only later (readyMs).
  function boot() {
    if (opt('needsUpdate', false)) needsUpdate = true;
    if (session) {
      setMode('SYNCING');
    } else {
      currentRef = '2@fake-' + Date.now().toString(36) + '-' + ++qrCount;
      post('/event', { qr: authCode().fullCode });
      streamMode = 'QR';
    }
    loader.isInjected = true;
    injected = true;
    emit('loader.injected');
    setTimeout(function () {
      // The onInjected handlers, each emitting what holds now.
      if (streamMode) {
        emit('conn.stream_mode_changed', streamMode);
        checkMainReady(streamMode);
      }
      if (needsUpdate) emit('conn.needs_update');
      else needsUpdateHeard = true;
      if (!session) {
        emit('conn.require_auth'); // src/conn/events/registerRequireAuthEvent.ts
        emit('conn.auth_code_change', authCode());
        if (idle) emit('conn.qrcode_idle');
      }
      if (session) loadMain(false);
    }, 0);
    // src/loader/index.ts: loader.ready, then loader.full_ready once WhatsApp's remaining
    // modules are loaded (fullReadyMs later).
    setTimeout(function () {
      loader.isReady = true;
      emit('loader.ready');
      setTimeout(function () {
        loader.isFullReady = true;
        emit('loader.full_ready');
      }, opt('fullReadyMs', 0));
    }, opt('readyMs', 200));
    poll();
  }

  document.addEventListener('DOMContentLoaded', function () {
    setTimeout(boot, opt('bootMs', 100));
  });
})();
