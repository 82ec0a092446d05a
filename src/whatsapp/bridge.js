// KroParvolta bridge: the only code that touches window.WPP (wa-js).
//
// The engine injects wa-js and then this file into every document before the page's own
// scripts run. It calls window.__kpBridge.<call>(...) through Runtime.evaluate; calls return
// nothing unless said, and every answer or change goes back as one JSON object,
// {"event": name, ...}, through the binding kpBridgeEvent that the engine installed.
//
// Calls (engine -> page):
//   hello()                              -> hello {bridge, wajs, authenticated, ready, mode, me}
//   about()                              -> about {wajs, supported, whatsapp, injected, loaded, mode}
//   setMediaLimit(bytes)                    media of incoming messages up to bytes come along
//   refreshQr()                          -> qr {code}
//   logout(reqId)                        -> result {reqId, ok, error?, detail?}
//   takeover()                              WhatsApp's "use here"; warning {text} on failure
//   sendText(reqId, digits, text, opts)  -> sending {reqId, msgId, key, to}, then result
//   fileInput(reqId)                     returns a file input of this request's; the engine
//                                           fills it (DOM.setFileInputFiles) before sendFile
//   sendFile(reqId, digits, name, mime, caption, opts)   as sendText, with the input's file
//   settle(reqId, msgId)                    returns 'cancelled' (never handed to wa-js, never
//                                           will be), 'checking' (a result follows, or busy
//                                           {reqId} while wa-js still holds a send that is not
//                                           in its chat yet: it answers itself), 'answered'
//                                           (its result went out already) or 'unknown' (this
//                                           page never saw it)
// Events (page -> engine), besides the answers above:
//   loaded {authenticated}    wa-js is loaded in this document
//   qr {code}, qr_idle        login code shown / expired unread
//   authenticated, syncing    the phone scanned; WhatsApp loads the account
//   ready {me}, not_ready {mode}   ready = authenticated, stream MAIN, no update asked for
//   mode {mode}, blocked {mode}    stream mode; CONFLICT, PROXYBLOCK, TOS blocks, DEPRECATED_VERSION
//   needs_update {value}      WhatsApp Web asks for a newer version (true) or stopped asking
//   online {value}, logout {byUs, reason}
//   ack {ack, ids}            ids are message keys' own ids; ack is wa-js's ACK, -7 to 5
//   incoming {...}            a message from someone else (one-to-one chats), raised at once;
//                             mediaPending: its media follows as incoming_media
//   incoming_media {id, media?, mediaError?}   the media of that message (base64) or why not
//   busy {reqId}              settle's answer for a send wa-js still holds, not in its chat yet
//   warning {text}            something the operator should know (takeover, stores missing)
// A result: {reqId, ok, error, detail, msgId, to}; error is one of not_ready, lookup_failed
// (WhatsApp's lookup threw or the chat could not be found or made: nothing left),
// not_on_whatsapp, refused (WhatsApp's answer or a negative ack), too_large (a file above
// WhatsApp's limit; detail: its size and the limit), send_failed (wa-js threw
// and the message is not in its chat), absent (looked up: never reached its chat),
// upload_died (a file in its chat at ack 0 whose upload never finished and that wa-js no
// longer holds: it did not leave) or unconfirmed (in its chat without an ack, or the look-up
// itself failed).
//
// What wa-js means is read in its source (tag v4.6.0), not guessed:
// - conn.main_ready fires once per page, on the QR page as well; isMainReady() latches it.
//   Ready is "authenticated and stream mode MAIN" (conn.stream_mode_changed, getStreamData).
// - conn.needs_update (conn/events/registerNeedsUpdateEvent.ts) fires on every change of
//   Stream.needsUpdate, both ways, without a value: conn.needsUpdate() tells which. When the
//   update was asked for already at injection it fires once and never again on that page, so
//   the value is polled as long as the page lives.
// - sendTextMessage / sendFileMessage resolve when WhatsApp refuses: the outcome is
//   sendMsgResult.messageSendResult and a negative ack (whatsapp/enums/ACK.ts: -7 to -1). A
//   result other than OK with ack 0 (CLOCK) is no refusal: WhatsApp keeps the message and may
//   still send it.
// - A send finds its chat with chat.find (assertFindChat), which hands back the chat WhatsApp
//   holds, under its privacy id (@lid) for most one-to-one chats; prepareRawMessage.ts throws
//   message_key_remote_id_is_not_same_of_chat for a messageId whose remote is another address.
//   So the key is made on the chat chat.find gave (generateMessageID on its id).
// - getMessageById (chat/functions/getMessageById.ts) throws chat_not_found when no chat
//   holds the key's remote (assert/assertChat.ts) and msg_not_found when the chat does not
//   hold the message: both mean the message never got there.
// - contact.queryWidExists gives null for an unknown number and when the server could not
//   be asked; WhatsApp's own lookup (whatsapp.functions.queryWidExists) tells them apart. A
//   number the contact store knows is answered from there, as asked. It caches the pending
//   promise at once and starts its time to live only when it settles: a question the server
//   never answers would hold that number until the page reloads, so it is waited for only a
//   while before WhatsApp's own lookup (uncached) is asked.
// - getMessageById and downloadMedia look in ChatStore, which WhatsApp fills only once the
//   account is loaded (conn.isMainLoaded(), after stream MAIN and maybe after loader.ready):
//   before that a message that is there reads chat_not_found. A send is never called absent
//   before the chats are loaded (WPP.isFullReady and isMainLoaded).
// - A message that quotes nothing throws on reading quotedMsgId: registerNewMessageEvent.ts
//   defines it as a getter on MsgModel.prototype calling getQuotedMsgKey.ts, which throws
//   message_not_have_a_reply without quotedStanzaID. The quoted message's own id is
//   quotedStanzaID.
// - chat.new_message raises only isNewMsg messages: a reply is raised at once, before its
//   media is downloaded, or a reload during the download loses it.
// - sendFileMessage (sendFileMessage.ts) prepares the media, then puts the message in its chat
//   at ack 0 and uploads the media from there: while wa-js holds a file send, a message in
//   its chat without an ack may still leave or fail. Its upload failing (ERROR_UPLOAD) means
//   the message did not leave, whatever the ack. When sendMsgResult rejects instead, the
//   function throws with the message in its chat at ack 0: what wa-js watches,
//   mediaData.mediaStage, tells an upload that finished (RESOLVED: the message may still
//   leave) from one that died (it did not leave); so does a file found at ack 0 by a later
//   page or after the cut-off.
// - Nothing in wa-js sends a file again once sendFileMessage has returned or thrown, but it
//   leaves the dead message in its chat at ack 0, in WhatsApp's hands. Its row is sent again,
//   so the dead message is deleted for this device first (chat/functions/deleteMessage.ts
//   without revoke, which reads isDeleted back from the chat): nothing can send it later.
// - Errors thrown before a message is put in its chat (assertFindChat's chat_not_found,
//   prepareRawMessage's message_key_*, sendFileMessage's file_too_large) mean nothing left.
// - sendFileMessage takes a File as it is (util/convertToFile.ts: name and type are the
//   File's own, options.filename and mimetype are not looked at), so the browser's File is
//   wrapped in one that carries our name and type; the bytes stay on disk until read.
// - sendFileMessage waits for the message to reach its chat without a limit: a send not in
//   its chat yet may still leave, so it is never called absent while wa-js holds it.
// - The first events come at loader.injected, well before loader.ready.
// - chat.msg_ack_change (chat/events/registerAckMessageEvent.ts) carries ack 1 from MsgStore's
//   change:ack and acks 2 and up from WhatsApp's receipts, with MsgKeys whose remote may be a
//   privacy id (@lid): a message is known by the key's own id. Negative acks (WhatsApp gave
//   up on a message) are never raised there, so MsgStore's change:ack is heard for them.
// - chat.new_message (chat/events/registerNewMessageEvent.ts) raises every new message of
//   the store, ours from the phone too, and a ciphertext twice (again once decrypted).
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

  // WhatsApp's stores are found once its modules are loaded (loader.ready), maybe only at
  // loader.full_ready, where wa-js hangs its own ack listener.
  var failuresHeard = false;
  function listenFailures(last) {
    if (failuresHeard) return;
    try {
      WPP.whatsapp.MsgStore.on('change:ack', function (msg) {
        if (msg && msg.id && msg.id.fromMe && typeof msg.ack === 'number' && msg.ack < 0)
          emit('ack', { ack: msg.ack, ids: [keyId(msg.id)] });
      });
      failuresHeard = true;
    } catch (e) {
      // Without the store only the positive receipts reach us.
      if (last) emit('warning', { text: 'MsgStore: ' + errorText(e) });
    }
  }

  // The key's own id ("3EB0..."), the same whichever chat address the key names.
  function keyId(k) {
    if (!k) return '';
    if (typeof k.id === 'string') return k.id;
    var s = String(k._serialized || k);
    var i = s.lastIndexOf('_');
    return i >= 0 ? s.slice(i + 1) : s;
  }

  function widOf(w) {
    if (!w) return null;
    if (typeof w === 'string') {
      var at = w.indexOf('@');
      return { user: at >= 0 ? w.slice(0, at) : w, server: at >= 0 ? w.slice(at + 1) : '', text: w };
    }
    return { user: String(w.user || ''), server: String(w.server || ''), text: String(w._serialized || w) };
  }

  function blobToBase64(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var s = String(reader.result || '');
        resolve(s.slice(s.indexOf(',') + 1));
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsDataURL(blob);
    });
  }

  // One-to-one messages from others only: no groups, status, broadcasts or channels.
  async function incoming(msg) {
    if (!msg || !msg.id || msg.id.fromMe) return;
    if (msg.isStatusV3 || msg.broadcast) return;
    if (INCOMING_TYPES.indexOf(String(msg.type)) < 0) return;
    var from = widOf(msg.from);
    if (!from || (from.server !== 'c.us' && from.server !== 'lid')) return;
    var sender = from.user;
    var lid = from.server === 'lid';
    if (lid) {
      try {
        var entry = await WPP.contact.getPnLidEntry(from.text);
        if (entry && entry.phoneNumber && entry.phoneNumber.id) {
          sender = String(entry.phoneNumber.id);
          lid = false;
        }
      } catch (e) {
        // Kept as the privacy id.
      }
    }
    var out = {
      from: sender,
      lid: lid,
      id: keyId(msg.id),
      t: typeof msg.t === 'number' ? msg.t : 0,
      text: String((msg.type === 'chat' ? msg.body : msg.caption) || ''),
      quoted: quotedOf(msg),
    };
    var fetchMedia = false;
    if (msg.type !== 'chat' && msg.type !== 'location' && msg.type !== 'vcard') {
      out.fileName = String(msg.filename || '');
      out.mime = String(msg.mimetype || '');
      out.size = typeof msg.size === 'number' ? msg.size : 0;
      fetchMedia = mediaLimit > 0 && out.size > 0 && out.size <= mediaLimit;
      if (fetchMedia) out.mediaPending = true;
    }
    // Raised before the download: chat.new_message never raises it again after a reload.
    emit('incoming', out);
    if (fetchMedia) incomingMedia(out.id, String(msg.id._serialized || msg.id));
  }

  // The id of the message msg quotes, '' when none (see quotedMsgId above).
  function quotedOf(msg) {
    var stanza = msg.quotedStanzaID;
    if (!stanza) return '';
    try {
      var k = msg.quotedMsgId;
      if (k) return keyId(k);
    } catch (e) {
      // getQuotedMsgKey threw: the stanza id is the quoted message's own.
    }
    return String(stanza);
  }

  async function incomingMedia(id, serialized) {
    var timer = null;
    try {
      var media = await Promise.race([
        WPP.chat.downloadMedia(serialized).then(blobToBase64),
        new Promise(function (resolve, reject) {
          timer = setTimeout(function () {
            reject('timeout');
          }, MEDIA_WAIT_MS);
        }),
      ]);
      emit('incoming_media', { id: id, media: media });
    } catch (e) {
      emit('incoming_media', { id: id, mediaError: errorText(e) || 'download_failed' });
    }
    if (timer) clearTimeout(timer);
  }

  function start() {
    if (started) return;
    started = true;
    listenFailures(false);
    emit('loaded', { authenticated: isAuthenticated() });
    if (pendingLogout !== null) {
      var id = pendingLogout;
      pendingLogout = null;
      doLogout(id);
      return;
    }
    onMode(currentMode());
    checkReady();
    if (!isAuthenticated()) emitCurrentQr();
  }

  function attach() {
    if (WPP || !window.WPP || !window.WPP.conn || typeof window.WPP.on !== 'function') return false;
    WPP = window.WPP;
    // Listening from the start: wa-js emits the first QR code, require_auth and the stream
    // mode at loader.injected, seconds before loader.ready.
    listen();
    if (WPP.isReady) start();
    else
      WPP.on('loader.ready', function () {
        setTimeout(start, 0);
      });
    if (WPP.isFullReady) listenFailures(true);
    else
      WPP.on('loader.full_ready', function () {
        setTimeout(function () {
          listenFailures(true);
        }, 0);
      });
    return true;
  }

  // wa-js is injected before this script; wait for it when a page brings its own.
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
        logoutByUs = false;
        emit('result', { reqId: reqId, ok: false, error: 'send_failed', detail: errorText(e) });
      });
  }

  // reqIds this page answered, a while: a settle that crosses its answer is told so.
  var answered = {};
  var ANSWERED_KEEP_MS = 600000;

  function result(reqId, data) {
    if (requests[reqId] === 'cancelled') {
      delete requests[reqId];
      return;
    }
    delete requests[reqId];
    answered[reqId] = true;
    setTimeout(function () {
      delete answered[reqId];
    }, ANSWERED_KEEP_MS);
    data.reqId = reqId;
    emit('result', data);
  }

  // The registered address of digits: a string, null when WhatsApp answered that there is
  // none, undefined when it could not answer.
  function delay(ms, value) {
    return new Promise(function (resolve) {
      setTimeout(function () {
        resolve(value);
      }, ms);
    });
  }

  async function resolveChat(digits) {
    var asked = digits + '@c.us';
    // wa-js's answer, unless its cache holds a question the server left hanging.
    var found = await Promise.race([WPP.contact.queryWidExists(asked), delay(LOOKUP_WAIT_MS, undefined)]);
    if (!found || !found.wid) {
      // Asked again without the cache of wa-js: an error is a lookup that did not happen.
      try {
        found = await WPP.whatsapp.functions.queryWidExists(WPP.util.createWid(asked));
      } catch (e) {
        return undefined;
      }
      if (!found || !found.wid) return null;
    }
    return String(found.wid._serialized || found.wid);
  }

  function sizeText(bytes) {
    var n = Number(bytes);
    if (!isFinite(n) || n <= 0) return '?';
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    return n >= 1024 ? Math.ceil(n / 1024) + ' KB' : n + ' B';
  }

  // The outcome of a resolved send: WhatsApp's own answer, never just "it resolved".
  function outcome(r, isFile) {
    var code = r && r.sendMsgResult ? String(r.sendMsgResult.messageSendResult || '') : '';
    var ack = r && typeof r.ack === 'number' ? r.ack : 0;
    if (ack < 0) return { ok: false, error: 'refused', detail: code && code !== 'OK' ? code : 'ack ' + ack };
    if (isFile && code === 'ERROR_UPLOAD') return { ok: false, error: 'refused', detail: code };
    if (code === 'OK' || ack > 0) return { ok: true };
    return { ok: false, error: 'unconfirmed', detail: code };
  }

  function chatsLoaded() {
    try {
      return !!WPP.isFullReady && !!WPP.conn.isMainLoaded();
    } catch (e) {
      return false;
    }
  }

  async function untilChatsLoaded() {
    var until = Date.now() + CHATS_WAIT_MS;
    while (!chatsLoaded() && Date.now() < until) await delay(250);
    return chatsLoaded();
  }

  async function lookUp(msgId) {
    var msg;
    try {
      msg = await WPP.chat.getMessageById(msgId);
    } catch (e) {
      var code = errorText(e);
      if (code !== 'msg_not_found' && code !== 'chat_not_found') return { ok: false, error: 'unconfirmed', detail: code };
      // ChatStore is filled only once the account is loaded: until then "not there" proves
      // nothing, and the look-up waits for the chats and looks again.
      if (!chatsLoaded()) {
        if (!(await untilChatsLoaded())) return { ok: false, error: 'unconfirmed', detail: 'chats_not_loaded' };
        return lookUp(msgId);
      }
      // No chat under the key's remote, or not in its chat: it never got there.
      return { ok: false, error: 'absent' };
    }
    var ack = msg && typeof msg.ack === 'number' ? msg.ack : 0;
    if (ack < 0) return { ok: false, error: 'refused', detail: 'ack ' + ack };
    if (ack > 0) return { ok: true };
    // A file at ack 0: its upload finished (it may still leave) or not (unless wa-js still
    // holds it, which the caller knows, it died: the message never leaves).
    var stage = msg.mediaData ? msg.mediaData.mediaStage : undefined;
    if (stage && String(stage) !== UPLOAD_DONE) return { ok: false, error: 'upload_died', detail: String(stage) };
    return { ok: false, error: 'unconfirmed' };
  }

  // A file whose upload failed did not leave, but stays in its chat at ack 0: its row goes
  // again, so it is deleted for this device first (chat/functions/deleteMessage.ts without
  // revoke: Cmd.sendDeleteMsgs, isDeleted read back from the chat) and nothing can send it
  // beside the new attempt. One not deleted is a warning.
  async function dropDeadFile(o, msgId) {
    var dead = o.error === 'upload_died' || (o.error === 'refused' && o.detail === 'ERROR_UPLOAD');
    if (!dead) return;
    var s = String(msgId);
    var chatId = s.slice(s.indexOf('_') + 1, s.lastIndexOf('_'));
    var timer = null;
    var why = '';
    try {
      var r = await Promise.race([
        WPP.chat.deleteMessage(chatId, s, false, false),
        new Promise(function (resolve, reject) {
          timer = setTimeout(function () {
            reject('timeout');
          }, DELETE_WAIT_MS);
        }),
      ]);
      if (!r || !r.isDeleted) why = 'not_deleted';
    } catch (e) {
      why = errorText(e) || 'delete_failed';
      // Not there: nothing is left to send.
      if (why === 'msg_not_found') why = '';
    }
    if (timer) clearTimeout(timer);
    if (why) emit('warning', { text: 'deleteMessage ' + s + ': ' + why });
  }

  // reqId -> 'pending' before the send, the message id once handed to wa-js, 'cancelled'.
  var requests = {};
  // reqId -> the file input the engine filled, until its send takes the file.
  var fileInputs = {};
  // reqId -> 'text' or 'file' while wa-js's send has not returned.
  var inflight = {};
  // What wa-js throws before a message is put in its chat.
  var BEFORE_CHAT = ['chat_not_found', 'message_key_is_not_from_me', 'message_key_remote_id_is_not_same_of_chat', 'file_too_large'];

  async function deliver(reqId, digits, options, sendFn, isFile) {
    if (!WPP || !ready) return result(reqId, { ok: false, error: 'not_ready' });
    requests[reqId] = 'pending';
    var asked;
    try {
      asked = await resolveChat(digits);
    } catch (e) {
      asked = undefined;
    }
    if (requests[reqId] === 'cancelled') {
      delete requests[reqId]; // the engine stopped waiting for the lookup
      return;
    }
    if (asked === undefined) return result(reqId, { ok: false, error: 'lookup_failed' });
    if (asked === null) return result(reqId, { ok: false, error: 'not_on_whatsapp' });
    // The chat wa-js will send to (often under its privacy id): the key must name it.
    var chatId;
    try {
      var chat = await WPP.chat.find(asked);
      chatId = String(chat.id._serialized || chat.id);
    } catch (e) {
      return result(reqId, { ok: false, error: 'lookup_failed', detail: errorText(e) });
    }
    var msgId = '';
    var key = null;
    try {
      key = await WPP.chat.generateMessageID(chat.id);
      msgId = String(key);
    } catch (e) {
      return result(reqId, { ok: false, error: 'send_failed', detail: errorText(e) });
    }
    // The engine gave up on this request: it must not leave now.
    if (requests[reqId] === 'cancelled') {
      delete requests[reqId];
      return;
    }
    requests[reqId] = msgId;
    // Known before the send: a send that never answers is looked up by it.
    emit('sending', { reqId: reqId, msgId: msgId, key: keyId(key), to: chatId });
    var sendOptions = {
      createChat: true,
      waitForAck: true,
      messageId: msgId,
      linkPreview: !!(options && options.linkPreview),
      markIsRead: !!(options && options.markIsRead),
    };
    var r;
    inflight[reqId] = isFile ? 'file' : 'text';
    try {
      r = await sendFn(chat.id, sendOptions);
    } catch (e) {
      delete inflight[reqId];
      // sendFileMessage.ts: the file is above MediaGatingUtils.getUploadLimit for its kind;
      // WPPError carries fileSize and limit (bytes).
      if (errorText(e) === 'file_too_large')
        return result(reqId, { ok: false, error: 'too_large', detail: sizeText(e.fileSize) + ' > ' + sizeText(e.limit), msgId: msgId, to: chatId });
      if (BEFORE_CHAT.indexOf(errorText(e)) >= 0)
        return result(reqId, { ok: false, error: 'send_failed', detail: errorText(e), msgId: msgId, to: chatId });
      // Refused before it reached the chat, or failed after: the chat says which.
      var seen = await lookUp(msgId);
      if (seen.error === 'absent') seen = { ok: false, error: 'send_failed', detail: errorText(e) };
      await dropDeadFile(seen, msgId);
      seen.msgId = msgId;
      seen.to = chatId;
      return result(reqId, seen);
    }
    delete inflight[reqId];
    var o = outcome(r, isFile);
    if (isFile) await dropDeadFile(o, msgId);
    o.msgId = msgId;
    o.to = chatId;
    result(reqId, o);
  }

  var bridge = {
    hello: function () {
      emit('hello', {
        bridge: BRIDGE_VERSION,
        wajs: WPP ? String(WPP.version || '') : '',
        authenticated: WPP ? isAuthenticated() : false,
        ready: ready,
        mode: streamMode,
        me: WPP && ready ? myNumber() : '',
      });
    },
    setMediaLimit: function (bytes) {
      mediaLimit = Number(bytes) || 0;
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
    // WhatsApp's "use here": takes the session back from another window.
    takeover: function () {
      try {
        WPP.whatsapp.Socket.takeover();
      } catch (e) {
        emit('warning', { text: 'takeover: ' + errorText(e) });
      }
    },
    // What runs in the page, for an operator reading why it never became ready.
    about: function () {
      emit('about', {
        wajs: WPP ? String(WPP.version || '') : '',
        supported: WPP ? String(WPP.supportedWhatsappWeb || '') : '',
        whatsapp: String(window.Debug && window.Debug.VERSION ? window.Debug.VERSION : ''),
        injected: !!(WPP && WPP.isInjected),
        loaded: !!(WPP && WPP.isReady),
        mode: streamMode,
      });
    },
    // Settles a send whose answer never came: is the message in its chat, and with which ack?
    // Returns "cancelled" when the message was not handed to wa-js yet (it never will be);
    // otherwise looks it up and answers with a result.
    settle: function (reqId, msgId) {
      var state = requests[reqId];
      if (state === 'pending' || (state === undefined && fileInputs[reqId])) {
        requests[reqId] = 'cancelled';
        delete fileInputs[reqId];
        return 'cancelled';
      }
      // Its result went out already (the engine has not read it yet): it settles it.
      if (state === undefined && answered[reqId]) return 'answered';
      var id = msgId || (state && state !== 'cancelled' ? state : '');
      if (!id) return 'unknown';
      lookUp(id).then(function (o) {
        // Still inside wa-js: not in its chat yet, or a file in its chat while it uploads.
        var held = inflight[reqId] === 'file' ? !o.ok && o.error !== 'refused' : o.error === 'absent' && inflight[reqId];
        if (held) {
          emit('busy', { reqId: reqId });
          return;
        }
        return dropDeadFile(o, id).then(function () {
          o.msgId = id;
          result(reqId, o);
        });
      });
      return 'checking';
    },
    sendText: function (reqId, digits, text, options) {
      deliver(reqId, digits, options, function (chatId, sendOptions) {
        return WPP.chat.sendTextMessage(chatId, text, sendOptions);
      });
    },
    fileInput: function (reqId) {
      var input = document.createElement('input');
      input.type = 'file';
      fileInputs[reqId] = input;
      // The engine calls sendFile right after filling it; one it never calls for is dropped.
      setTimeout(function () {
        if (fileInputs[reqId] === input) delete fileInputs[reqId];
      }, FILE_INPUT_MS);
      return input;
    },
    sendFile: function (reqId, digits, fileName, mime, caption, options) {
      var input = fileInputs[reqId];
      delete fileInputs[reqId];
      var given = input && input.files && input.files[0];
      if (!given) return result(reqId, { ok: false, error: 'send_failed', detail: 'file_missing' });
      var file = new File([given], fileName, { type: mime, lastModified: given.lastModified });
      deliver(reqId, digits, options, function (chatId, sendOptions) {
        sendOptions.type = 'document';
        sendOptions.filename = fileName;
        sendOptions.mimetype = mime;
        if (caption) sendOptions.caption = caption;
        return WPP.chat.sendFileMessage(chatId, file, sendOptions);
      }, true);
    },
  };

  Object.defineProperty(window, '__kpBridge', { value: bridge, writable: false, configurable: false });
})();
