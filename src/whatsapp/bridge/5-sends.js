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

