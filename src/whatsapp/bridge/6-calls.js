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
